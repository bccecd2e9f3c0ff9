#include "store/group_writer.h"

#include "common/oneshot.h"
#include "metrics/metrics.h"
#include "store/db_errors.h"

namespace zolvex::store {

struct GroupWriter::Pending {
  std::vector<TableRow> rows;
  Status result;
  std::size_t failed_row = 0;
  // Set once: true when `result` is final (another caller wrote the group), false when this
  // caller is to write the next group.
  OneShot<bool> wake;
};

GroupWriter::GroupWriter(Client& store, std::size_t max_rows)
    : store_(store), max_rows_(max_rows == 0 ? 1 : max_rows) {}

GroupWriter::~GroupWriter() = default;

std::size_t GroupWriter::Groups() const {
  std::lock_guard lock(mu_);
  return groups_;
}

boost::asio::awaitable<Status> GroupWriter::Insert(Ctx ctx, std::string project,
                                                   std::vector<TableRow> rows,
                                                   std::size_t* failed_row) {
  if (rows.empty()) co_return Status{};
  auto pending = std::make_shared<Pending>();
  pending->rows = std::move(rows);
  bool write = false;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[project];
    queue.pending.push_back(pending);
    if (!queue.writing) write = queue.writing = true;
  }
  if (!write) {
    auto woke = co_await pending->wake.Wait(Ctx());
    if (!woke) co_return Fail(std::move(woke.error()));
    if (*woke) {
      if (failed_row != nullptr) *failed_row = pending->failed_row;
      co_return std::move(pending->result);
    }
  }
  // This caller writes the next group, its own rows included (they are at the queue's front),
  // then hands the writing over to the first caller still waiting: nobody writes for others
  // longer than one group.
  co_await WriteNext(project);
  if (failed_row != nullptr) *failed_row = pending->failed_row;
  co_return std::move(pending->result);
}

boost::asio::awaitable<void> GroupWriter::WriteNext(std::string project) {
  std::vector<std::shared_ptr<Pending>> group;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[project];
    std::size_t rows = 0;
    std::size_t taken = 0;
    while (taken < queue.pending.size() && (taken == 0 || rows < max_rows_)) {
      rows += queue.pending[taken]->rows.size();
      ++taken;
    }
    group.assign(queue.pending.begin(), queue.pending.begin() + taken);
    queue.pending.erase(queue.pending.begin(), queue.pending.begin() + taken);
    ++groups_;
  }
  Status written = co_await WriteGroup(project, group);
  if (!written && IsStoreFull(written.error())) {
    // A full store refuses every caller alike: writing them one by one only makes them wait.
    for (auto& pending : group) pending->result = Fail(written.error());
  } else if (!written) {
    // One caller's row may have failed the whole group: the others must not pay for it.
    for (auto& pending : group) {
      co_await WriteAlone(project, *pending);
    }
  }
  // The writer is the group's first caller; the others learn their result now.
  for (std::size_t i = 1; i < group.size(); ++i) group[i]->wake.Set(true);
  std::shared_ptr<Pending> next;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[project];
    if (queue.pending.empty()) {
      queue.writing = false;
    } else {
      next = queue.pending.front();
    }
  }
  if (next) next->wake.Set(false);
}

boost::asio::awaitable<void> GroupWriter::WriteAlone(const std::string& project, Pending& pending) {
  auto refuse = [&pending](std::size_t row, Error error) {
    pending.result = Fail(std::move(error));
    pending.failed_row = row;
  };
  if (pending.rows.size() == 1) {
    auto saved = co_await store_.Save(Ctx(), project, *pending.rows[0].table, pending.rows[0].row);
    if (!saved) refuse(0, std::move(saved.error()));
    co_return;
  }
  // A caller's rows still commit together.
  auto transaction = co_await store_.Begin(Ctx(), project);
  if (!transaction) co_return refuse(0, std::move(transaction.error()));
  for (std::size_t i = 0; i < pending.rows.size(); ++i) {
    auto saved = co_await (*transaction)->Save(Ctx(), *pending.rows[i].table, pending.rows[i].row);
    if (!saved) {
      co_await (*transaction)->Rollback();
      co_return refuse(i, std::move(saved.error()));
    }
  }
  Status committed = co_await (*transaction)->Commit(Ctx());
  if (!committed) refuse(pending.rows.size() - 1, std::move(committed.error()));
}

boost::asio::awaitable<Status> GroupWriter::WriteGroup(
    const std::string& project, const std::vector<std::shared_ptr<Pending>>& group) {
  // Statements in a transaction create nothing: the tables are made sure of first, once.
  std::set<const TableDesc*> tables;
  std::size_t rows = 0;
  for (const auto& pending : group) {
    for (const auto& [table, row] : pending->rows) tables.insert(table);
    rows += pending->rows.size();
  }
  metrics::GroupCommit(rows);
  for (const TableDesc* table : tables) {
    {
      std::lock_guard lock(mu_);
      if (queues_[project].ensured.count(table)) continue;
    }
    Status ensured = co_await store_.EnsureTable(Ctx(), project, *table);
    if (!ensured) co_return ensured;
    std::lock_guard lock(mu_);
    queues_[project].ensured.insert(table);
  }
  // A caller alone needs no transaction of its own making: its rows go as they are.
  if (group.size() == 1 && group.front()->rows.size() == 1) {
    auto& [table, row] = group.front()->rows.front();
    auto saved = co_await store_.Save(Ctx(), project, *table, row);
    if (!saved) co_return Fail(std::move(saved.error()));
    co_return Status{};
  }
  // Rows of one table together, each table's in arrival order; begun, written and committed in
  // one trip to the blocking pool.
  std::map<const TableDesc*, std::vector<Row>> by_table;
  for (const auto& pending : group) {
    for (const auto& [table, row] : pending->rows) by_table[table].push_back(row);
  }
  std::vector<TableRows> batches;
  for (auto& [table, rows] : by_table) batches.push_back({table, std::move(rows)});
  auto saved = co_await store_.SaveAll(Ctx(), project, std::move(batches));
  if (!saved) co_return Fail(std::move(saved.error()));
  co_return Status{};
}

}  // namespace zolvex::store
