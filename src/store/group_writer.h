#pragma once

// GroupWriter: inserts the rows of concurrent callers in shared transactions (group commit). A
// caller's rows join the project's next group; one caller at a time writes a group (every row in
// it, in one transaction, one commit) while the next group fills up. On a durable SQLite
// (synchronous FULL) a commit costs one flush of the disk, so many callers share that cost instead
// of paying it each; on the server databases it saves round trips.
//
// A group that fails as a whole (a row refused, the transaction not begun) is written again
// caller by caller, so one caller's bad row fails only that caller; a group refused because the
// store is full (IsStoreFull) fails every caller in it at once, with that error. A caller's rows
// always commit together: with the rest of its group or, after such a failure, in a transaction of
// their own.
//
// Threading: thread-safe; Insert resumes on the caller's executor. The writer, and the store,
// outlive every Insert. Inserts wait for their group however long it takes (bounded by the
// store's own waits), so a caller that gives up cannot leave rows half-reported.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "store/store.h"

namespace zolvex::store {

// One row for one table.
struct TableRow {
  const TableDesc* table;
  Row row;
};

class GroupWriter {
 public:
  // `max_rows`: the most rows one group writes (a larger caller's rows still go in one group).
  explicit GroupWriter(Client& store, std::size_t max_rows = 512);
  ~GroupWriter();
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Inserts the rows into the project's tables; returns once they are committed, or the error.
  // `ctx` carries the log fields only: the write is not cut short by it. On failure
  // `failed_row` (when given) is the index of the row that was refused.
  boost::asio::awaitable<Status> Insert(Ctx ctx, std::string project, std::vector<TableRow> rows,
                                        std::size_t* failed_row = nullptr);

  // Groups written so far (for tests and benchmarks).
  std::size_t Groups() const;

 private:
  struct Pending;
  struct Queue {
    std::vector<std::shared_ptr<Pending>> pending;
    bool writing = false;
    std::set<const TableDesc*> ensured;  // tables made sure of in this project
  };
  // Writes the group at the front of the project's queue and hands the writing on.
  boost::asio::awaitable<void> WriteNext(std::string project);
  // Writes one caller's rows on their own (in a transaction of their own when there are several).
  boost::asio::awaitable<void> WriteAlone(const std::string& project, Pending& pending);
  boost::asio::awaitable<Status> WriteGroup(const std::string& project,
                                            const std::vector<std::shared_ptr<Pending>>& group);

  Client& store_;
  const std::size_t max_rows_;
  mutable std::mutex mu_;
  std::map<std::string, Queue> queues_;
  std::size_t groups_ = 0;
};

}  // namespace zolvex::store
