#include <boost/asio/post.hpp>

#include "store/client_impl.h"
#include "store/sql_builder.h"

namespace zolvex::store {
namespace {

// Rows a multi-row insert carries at most, and bound values (below every database's limit).
constexpr std::size_t kInsertRows = 500;
constexpr std::size_t kInsertValues = 30000;

Error Ended() {
  return DbError(Error("sql: transaction has already been committed or rolled back"));
}

bool SameColumns(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].column != b[i].column) return false;
  }
  return true;
}

// Rows of the next insert out of `left` rows of one run, at most `cap`: full statements of `cap`
// rows, then the rest as powers of two. The SQL of a multi-row insert depends on its row count, so
// the group writer's groups of every size from 1 up would each prepare a statement of their own
// (and SQLite's preparation is quadratic in the parameters); this way a table needs only the cap
// and a few power-of-two shapes, which stay in the session's statement cache.
std::size_t NextInsertRows(std::size_t left, std::size_t cap) {
  if (left >= cap) return cap;
  std::size_t rows = 1;
  while (rows * 2 <= left) rows *= 2;
  return rows;
}

// The inserts of `rows`: runs of rows with the same columns go together, a bounded number per
// statement.
Result<std::vector<Statement>> InsertStatements(Client::Impl& client, const Ctx& ctx,
                                                const std::string& project, const TableDesc& table,
                                                const std::vector<Row>& rows, Timestamp now) {
  SqlBuilder builder(client.dialect, project, table, true);
  std::vector<Statement> statements;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t per =
        std::max<std::size_t>(1, kInsertValues / std::max<std::size_t>(1, rows[i].size()));
    std::size_t cap = std::min(per, kInsertRows);
    std::size_t run = i + 1;
    while (run < rows.size() && SameColumns(rows[run], rows[i])) ++run;
    while (i < run) {
      std::size_t n = NextInsertRows(run - i, cap);
      auto stmt = builder.InsertMany(std::span<const Row>(rows).subspan(i, n), now);
      if (!stmt) return Fail(DbError(stmt.error()));
      client.Trace(ctx, *stmt);
      statements.push_back(std::move(*stmt));
      i += n;
    }
  }
  return statements;
}

}  // namespace

struct Transaction::Impl {
  using Conn = Client::Impl::Conn;

  Client::Impl& client;              // statements, listings, settings
  std::shared_ptr<Client::Impl> db;  // the project's database; keeps a project's pool open
  std::string project;
  std::unique_ptr<Client::Impl::Lease> lease;  // null once ended

  Impl(Client::Impl& c, std::shared_ptr<Client::Impl> d, std::string p)
      : client(c), db(std::move(d)), project(std::move(p)) {}
  // A transaction never reaches the pool's next holder unfinished.
  ~Impl() { (void)End(false); }

  // Runs fn(conn) on the transaction's connection (blocking); database errors become code
  // 100030001 errors.
  template <class T, class Fn>
  Result<T> Run(const Ctx& ctx, Fn&& fn) {
    if (!lease) return Fail(Ended());
    if (auto done = CtxError(ctx)) return Fail(std::move(*done));
    try {
      Conn conn = lease->Connection();
      return fn(conn);
    } catch (const std::exception& e) {
      lease->CheckAfterFailure();
      return Fail(DbError(ToFailure(e)));
    }
  }

  // Commits or rolls back and gives the connection back (blocking). A connection whose
  // transaction could not be ended is closed rather than handed on in it.
  Status End(bool commit) {
    if (!lease) return {};
    Status out;
    try {
      soci::session& session = lease->Connection().session;
      if (commit) {
        session.commit();
      } else {
        session.rollback();
      }
    } catch (const std::exception& e) {
      lease->Discard();
      out = Fail(DbError(ToFailure(e)));
    }
    lease.reset();
    return out;
  }

  Task<std::int64_t> Exec(const Ctx& ctx, Result<Statement> stmt) {
    if (!stmt) co_return Fail(DbError(stmt.error()));
    if (stmt->sql.empty()) co_return 0;
    client.Trace(ctx, *stmt);
    co_return co_await client.OnPool([this, &ctx, &stmt]() {
      return Run<std::int64_t>(ctx, [&](Conn& c) { return Client::Impl::Exec(c, *stmt); });
    });
  }
};

Transaction::Transaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transaction::~Transaction() {
  if (!impl_ || !impl_->lease) return;
  // The rollback is a round trip to the database: not on the caller's thread. Should the pool be
  // gone before it runs, Impl's destructor rolls back where it is destroyed.
  BlockingPool& pool = impl_->client.blocking;
  boost::asio::post(pool.Pool(), [impl = std::move(impl_)]() { (void)impl->End(false); });
}

namespace {

// Takes a connection of the project's database and begins a transaction on it (blocking).
Result<std::unique_ptr<Transaction::Impl>> BeginOn(Client::Impl& impl, const Ctx& ctx,
                                                   const std::string& project) {
  auto db = impl.DatabaseOf(project, true);
  if (!db) return Fail(DbError(db.error()));
  if (auto done = CtxError(ctx)) return Fail(std::move(*done));
  auto tx = std::make_unique<Transaction::Impl>(impl, *db, project);
  try {
    tx->lease = std::make_unique<Client::Impl::Lease>(**db, Client::Impl::LeaseTimeoutMs(ctx));
    soci::session& session = tx->lease->Connection().session;
    if (impl.kind == DBKind::kSqlite) {
      // Deferred, a transaction that reads before it writes fails at once (no waiting) when
      // another connection wrote in between; taking the write lock first avoids that.
      session.once << "BEGIN IMMEDIATE";
    } else {
      session.begin();
    }
  } catch (const std::exception& e) {
    if (tx->lease) tx->lease->CheckAfterFailure();
    tx->lease.reset();
    return Fail(DbError(ToFailure(e)));
  }
  return tx;
}

}  // namespace

Client::Task<std::unique_ptr<Transaction>> Client::Begin(Ctx ctx, std::string project) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  Impl& impl = *impl_;
  auto begin = [&impl, &ctx, &project]() -> Result<std::unique_ptr<Transaction>> {
    auto tx = BeginOn(impl, ctx, project);
    if (!tx) return Fail(std::move(tx.error()));
    return std::make_unique<Transaction>(std::move(*tx));
  };
  co_return co_await impl_->OnPool(std::move(begin));
}

Client::Task<std::int64_t> Client::SaveAll(Ctx ctx, std::string project,
                                           std::vector<TableRows> tables) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  const Timestamp now = Now();
  std::vector<Statement> statements;
  for (const auto& [table, rows] : tables) {
    auto more = InsertStatements(*impl_, ctx, project, *table, rows, now);
    if (!more) co_return Fail(std::move(more.error()));
    for (auto& stmt : *more) statements.push_back(std::move(stmt));
  }
  if (statements.empty()) co_return 0;
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&impl, &ctx, &project, &statements]() -> Result<std::int64_t> {
    auto tx = BeginOn(impl, ctx, project);
    if (!tx) return Fail(std::move(tx.error()));
    auto inserted = (*tx)->Run<std::int64_t>(ctx, [&](Transaction::Impl::Conn& c) {
      std::int64_t count = 0;
      for (const auto& stmt : statements) count += Client::Impl::Exec(c, stmt);
      return count;
    });
    if (!inserted) {
      (void)(*tx)->End(false);
      return Fail(std::move(inserted.error()));
    }
    if (Status committed = (*tx)->End(true); !committed) return Fail(std::move(committed.error()));
    return *inserted;
  });
}

boost::asio::awaitable<Status> Client::EnsureTable(Ctx ctx, std::string project,
                                                   const TableDesc& table) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&impl, &ctx, &project, &table]() -> Status {
    auto db = impl.DatabaseOf(project, true);
    if (!db) return Fail(DbError(db.error()));
    if (auto s = (*db)->CreateTable(ctx, project, table); !s) return s;
    return (*db)->UpgradeTable(ctx, project, table);
  });
}

Transaction::Task<std::int64_t> Transaction::Save(Ctx ctx, const TableDesc& table, Row row) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->client.dialect, impl_->project, table, true);
  co_return co_await impl_->Exec(ctx, builder.Insert(row, Now()));
}

Transaction::Task<std::int64_t> Transaction::SaveMany(Ctx ctx, const TableDesc& table,
                                                      std::vector<Row> rows) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  if (rows.empty()) co_return 0;
  auto statements = InsertStatements(impl_->client, ctx, impl_->project, table, rows, Now());
  if (!statements) co_return Fail(std::move(statements.error()));
  Impl& tx = *impl_;
  co_return co_await tx.client.OnPool([&tx, &ctx, &statements]() {
    return tx.Run<std::int64_t>(ctx, [&](Impl::Conn& c) {
      std::int64_t inserted = 0;
      for (const auto& stmt : *statements) inserted += Client::Impl::Exec(c, stmt);
      return inserted;
    });
  });
}

Transaction::Task<std::optional<Row>> Transaction::FindByID(Ctx ctx, const TableDesc& table,
                                                            std::string id) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->client.dialect, impl_->project, table, true);
  auto stmt = builder.FindByID(id);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl_->client.Trace(ctx, *stmt);
  Impl& tx = *impl_;
  co_return co_await tx.client.OnPool([&tx, &ctx, &stmt, &table]() {
    return tx.Run<std::optional<Row>>(ctx, [&](Impl::Conn& c) -> std::optional<Row> {
      auto rows = Client::Impl::Query(c, *stmt, &table);
      if (rows.empty()) return std::nullopt;
      return std::move(rows.front());
    });
  });
}

Transaction::Task<FindResult> Transaction::FindFilter(Ctx ctx, const TableDesc& table,
                                                      QueryOption option, Destination destination) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  Impl& tx = *impl_;
  option = WithTimes(ctx, std::move(option));
  if (option.limit && *option.limit > tx.client.max_limit) option.limit = tx.client.max_limit;
  SqlBuilder builder(tx.client.dialect, tx.project, table, destination == Destination::kRecord);
  auto listing = tx.client.listings.List(builder, option);
  if (!listing) co_return Fail(DbError(listing.error()));
  if (listing->count) tx.client.Trace(ctx, *listing->count);
  if (listing->select) tx.client.Trace(ctx, *listing->select);
  co_return co_await tx.client.OnPool([&tx, &ctx, &listing, &table]() {
    return tx.Run<FindResult>(ctx, [&](Impl::Conn& c) {
      FindResult out;
      if (listing->count) out.count = Client::Impl::CountOf(c, *listing->count);
      if (listing->select) out.rows = Client::Impl::Query(c, *listing->select, &table);
      return out;
    });
  });
}

Transaction::Task<std::int64_t> Transaction::UpdateByID(Ctx ctx, const TableDesc& table,
                                                        std::string id, Row row) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->client.dialect, impl_->project, table, true);
  co_return co_await impl_->Exec(ctx, builder.UpdateByID(id, row, true));
}

Transaction::Task<std::int64_t> Transaction::UpdateFilter(Ctx ctx, const TableDesc& table, Row row,
                                                          QueryOption option) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  option = WithTimes(ctx, std::move(option));
  SqlBuilder builder(impl_->client.dialect, impl_->project, table, true);
  co_return co_await impl_->Exec(ctx, builder.UpdateFilter(row, option.filter));
}

boost::asio::awaitable<Status> Transaction::DeleteByID(Ctx ctx, const TableDesc& table,
                                                       std::string id) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->client.dialect, impl_->project, table, true);
  auto deleted = co_await impl_->Exec(ctx, builder.DeleteByID(id));
  if (!deleted) co_return Fail(deleted.error());
  co_return Status{};
}

Transaction::Task<std::int64_t> Transaction::DeleteFilter(Ctx ctx, const TableDesc& table,
                                                          QueryOption option) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  option = WithTimes(ctx, std::move(option));
  SqlBuilder builder(impl_->client.dialect, impl_->project, table, true);
  co_return co_await impl_->Exec(ctx, builder.DeleteFilter(option.filter));
}

boost::asio::awaitable<Status> Transaction::Commit(Ctx ctx) {
  Impl& tx = *impl_;
  co_return co_await tx.client.OnPool([&tx, &ctx]() -> Status {
    if (!tx.lease) return Fail(Ended());
    if (auto done = CtxError(ctx)) {
      (void)tx.End(false);
      return Fail(std::move(*done));
    }
    return tx.End(true);
  });
}

boost::asio::awaitable<Status> Transaction::Rollback() {
  Impl& tx = *impl_;
  co_return co_await tx.client.OnPool([&tx]() -> Status {
    if (!tx.lease) return Fail(Ended());
    return tx.End(false);
  });
}

}  // namespace zolvex::store
