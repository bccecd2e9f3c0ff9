#pragma once

// The generic store: one Client shared by every record model. Each operation names a project and
// a table descriptor; the client places the table in the project's database (MySQL), schema
// (PostgreSQL) or database file (SQLite), turns QueryOptions into bound SQL and creates the
// project's database, schema, table and missing columns lazily, when an operation finds them
// missing.
//
// Threading: every operation is a coroutine that runs its statements on the BlockingPool and
// resumes on the caller's executor; the client is shared by all callers. Table descriptors must
// outlive the operations that use them (they are static in practice).
//
// Each pooled connection keeps its most recently used statements prepared (keyed by SQL text and
// the binding form of the values) and executes them again with new values. The statements of a
// listing are built once per shape of its option and rebuilt from it with the new values
// (listing_cache.h).
//
// Ctx: an operation whose Ctx is cancelled or past its deadline fails with the Ctx's error
// (ErrCanceled, ErrDeadlineExceeded) without running a statement, also when it becomes done while
// waiting for a pooled connection or before a recovery; a statement already running is not
// interrupted.
//
// Errors: database errors are code 100030001 wrapping the database's text; a missing database or
// table on single-record operations is ErrNotFound (100030002).
//
// SQLite: project "default" lives in the configured file, every other project in a file of its
// own beside it (project_file.h), created by the project's first insert and reached through a
// pool of its own, opened on first use and closed when unused (a setting). A project id that is
// not 1-64 characters of [A-Za-z0-9_-] is refused there. Listings cut a "limit" above the
// configured cap to the cap.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "config/db_config.h"
#include "store/dialect.h"
#include "store/query_option.h"
#include "store/schema.h"
#include "store/value.h"

namespace zolvex {
class BlockingPool;
}

namespace zolvex::store {

inline constexpr int kCodeDBError = 100030001;

struct FindResult {
  std::vector<Row> rows;
  std::int64_t count = 0;  // all matching rows with "withCount" or "withoutBody", else 0
};

// What a listing reads into: records of the table (projection and sort keys that are not its
// columns are dropped) or generic rows (every key is taken as a column).
enum class Destination { kRecord, kGeneric };

class Transaction;

// Rows for one table.
struct TableRows {
  const TableDesc* table;
  std::vector<Row> rows;
};

class Client {
 public:
  // Opens the connection pool and pings the database. Fails with "未知数据库类型",
  // "初始化数据库错误:<cause>" or "数据库ping错误:<cause>" (after closing what it opened).
  // `blocking` runs the statements and must outlive the client.
  static Result<std::unique_ptr<Client>> NewDB(const config::DBConfig& config,
                                               BlockingPool& blocking);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The clean-up: closes the pool; a close failure is logged. Operations after it fail.
  void Close();
  DBKind Kind() const;
  // Whether the database answers: one trivial statement on a pooled connection of the default
  // database (the readiness check). The connection of a failed one is reopened next time.
  boost::asio::awaitable<Status> Ping(Ctx ctx);

  template <class T>
  using Task = boost::asio::awaitable<Result<T>>;

  // Inserts the row; creates the project's database/schema, table or missing columns on demand.
  Task<std::int64_t> Save(Ctx ctx, std::string project, const TableDesc& table, Row row);
  // The row with that id; nullopt when there is none.
  Task<std::optional<Row>> FindByID(Ctx ctx, std::string project, const TableDesc& table,
                                    std::string id);
  Task<FindResult> FindFilter(Ctx ctx, std::string project, const TableDesc& table,
                              QueryOption option, Destination destination = Destination::kRecord);
  // Rows matching the option's filter; an empty result for a project or table not created yet.
  Task<std::int64_t> Count(Ctx ctx, std::string project, const TableDesc& table,
                           QueryOption option);
  // As Count, but a missing database, table or column is returned as the error.
  Task<std::int64_t> FindCount(Ctx ctx, std::string project, const TableDesc& table,
                               QueryOption option);
  // Writes the row's set fields (present optional fields, non-empty plain ones).
  Task<std::int64_t> UpdateByID(Ctx ctx, std::string project, const TableDesc& table,
                                std::string id, Row row);
  // Writes every column, or inserts the row when no row has that id (or the row's own id is empty).
  Task<std::int64_t> ReplaceByID(Ctx ctx, std::string project, const TableDesc& table,
                                 std::string id, Row row);
  // Writes the row's set fields to every row matching the filter (an empty filter is refused).
  Task<std::int64_t> UpdateFilter(Ctx ctx, std::string project, const TableDesc& table, Row row,
                                  QueryOption option);
  // ErrNotFound when the project's database or the table does not exist yet.
  boost::asio::awaitable<Status> DeleteByID(Ctx ctx, std::string project, const TableDesc& table,
                                            std::string id);
  // Deletes every row matching the filter (an empty filter is refused).
  Task<std::int64_t> DeleteFilter(Ctx ctx, std::string project, const TableDesc& table,
                                  QueryOption option);

  // Begins a transaction on one pooled connection of the project's database (see Transaction).
  // On SQLite it takes the project's write lock at once, so that it never fails half-way for
  // another writer; other writers of the project wait for it (up to 30 seconds, then fail).
  // Waits for a free connection until the Ctx's deadline.
  Task<std::unique_ptr<Transaction>> Begin(Ctx ctx, std::string project);
  // Inserts the rows of every table (each table's in their order) in one transaction that is
  // begun, written and committed in one go on the blocking pool: the number inserted, or the
  // error once it has rolled back. Creates nothing, as a transaction (see EnsureTable); waits for
  // the write lock and a connection as Begin does.
  Task<std::int64_t> SaveAll(Ctx ctx, std::string project, std::vector<TableRows> tables);
  // Creates the project's database or schema, the table and its missing columns and indexes now,
  // as a first insert would; nothing when they exist. Operations in a transaction create nothing:
  // callers make sure of the transaction's tables with this before beginning it.
  boost::asio::awaitable<Status> EnsureTable(Ctx ctx, std::string project, const TableDesc& table);

  // The projects whose database, schema or file holds `table`: schemas on PostgreSQL, databases
  // on MySQL (those the configured user can see), and on SQLite "default" plus every project file
  // beside the configured one. Opens nothing new on the server side; sorted by name.
  Task<std::vector<std::string>> ProjectsWithTable(Ctx ctx, std::string table);

  // Whether `project` has its database, schema or file (on SQLite "default" always has). Creates
  // nothing: calls that must not bring a project's store into being ask this first.
  Task<bool> ProjectExists(Ctx ctx, std::string project);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A database transaction of one project on one pooled connection: its operations commit together
// or not at all. They build the same statements as the client's and fail the same way, except
// that nothing is created or retried on demand: a missing table or column is an error (code
// 100030001). After a failed operation, roll back (on PostgreSQL the transaction can do nothing
// else). Dropping it without Commit or Rollback rolls back, on the blocking pool.
//
// Threading: one operation at a time (each awaited before the next), from any thread. The client
// must outlive its transactions; Client::Close waits a while for them to end.
//
// Ctx: an operation whose Ctx is done fails with the Ctx's error and runs nothing; a Commit whose
// Ctx is done rolls back and fails with it. A statement already running is not interrupted.
class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  template <class T>
  using Task = boost::asio::awaitable<Result<T>>;

  Task<std::int64_t> Save(Ctx ctx, const TableDesc& table, Row row);
  // Inserts the rows with as few statements as their columns allow; the number inserted.
  Task<std::int64_t> SaveMany(Ctx ctx, const TableDesc& table, std::vector<Row> rows);
  Task<std::optional<Row>> FindByID(Ctx ctx, const TableDesc& table, std::string id);
  Task<FindResult> FindFilter(Ctx ctx, const TableDesc& table, QueryOption option,
                              Destination destination = Destination::kRecord);
  Task<std::int64_t> UpdateByID(Ctx ctx, const TableDesc& table, std::string id, Row row);
  Task<std::int64_t> UpdateFilter(Ctx ctx, const TableDesc& table, Row row, QueryOption option);
  boost::asio::awaitable<Status> DeleteByID(Ctx ctx, const TableDesc& table, std::string id);
  Task<std::int64_t> DeleteFilter(Ctx ctx, const TableDesc& table, QueryOption option);

  // Ends the transaction; either way, later operations fail. A failed Commit has rolled back.
  boost::asio::awaitable<Status> Commit(Ctx ctx);
  boost::asio::awaitable<Status> Rollback();

  struct Impl;
  explicit Transaction(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolvex::store
