#pragma once

// The store client's internals, shared by its .cc files (the client and its transactions).
// Includes SOCI: for the store's .cc files only.

#include <soci/connection-pool.h>
#include <soci/soci.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ctx_error.h"
#include "common/runtime.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "store/db_errors.h"
#include "store/listing_cache.h"
#include "store/prepared.h"
#include "store/store.h"

namespace zolvex::store {

using SteadyClock = std::chrono::steady_clock;
template <class T>
using DbResult = std::expected<T, DbFailure>;

// How long an operation waits for a free pooled connection before failing (at most).
inline constexpr int kLeaseTimeoutMs = 30000;
// Prepared statements a pooled session keeps, and how long: a statement whose result columns were
// described before another process altered the table is prepared afresh after this age.
inline constexpr std::size_t kPreparedPerSession = 64;
inline constexpr std::chrono::minutes kPreparedMaxAge{5};
// Listing shapes kept with their SQL (see listing_cache.h), by count and by bytes of key and text.
inline constexpr std::size_t kListingShapes = 256;
inline constexpr std::size_t kListingBytes = 4 << 20;
// How long Close waits for running operations to give their sessions back.
inline constexpr std::chrono::seconds kCloseWait{10};
// The largest "limit" of a listing unless configured.
inline constexpr std::int64_t kDefaultMaxLimit = 10000;

// Sets up a new SQLite connection: names in double quotes that are no column are errors (not
// string literals), then `setup` (the journal mode and durability pragmas) runs. Throws on failure.
void ConfigureSqlite(soci::details::session_backend* backend, const std::string& setup);

DbFailure ToFailure(const std::exception& e);
// A database error as callers see it: code 100030001 wrapping the database's text.
Error DbError(const DbFailure& failure);
Error DbError(const Error& error);

Value ReadValue(const soci::row& r, std::size_t i, soci::data_type type);
Value ReadValue(const soci::row& r, std::size_t i);
// Turns a stored value into the type its descriptor column has, in place.
void Coerce(Value& v, ColumnType type);
std::int64_t AsCount(const Value& v);

// Now, to the second.
Timestamp Now();
// Replaces relative time words in the filter; unreadable numbers are logged and left alone.
QueryOption WithTimes(const Ctx& ctx, QueryOption option);

enum class Recovery {
  kInsert,  // R1: create what is missing and insert again
  kSingle,  // R2: a missing database or table is "not found"
  kList,    // R3: a missing database or table is an empty result
  kNone,
};

struct Client::Impl {
  // What a pooled session carries besides its connection.
  struct SessionState {
    SteadyClock::time_point opened;  // when it was (re)opened
    std::uint64_t generation = 0;    // the schema generation its statements were prepared under
    StatementCache statements{kPreparedPerSession, kPreparedMaxAge};
  };

  // A leased session with its prepared statements.
  struct Conn {
    soci::session& session;
    StatementCache& statements;
  };

  DBKind kind;
  Dialect dialect;
  BlockingPool& blocking;
  std::size_t size;
  const soci::backend_factory* backend;
  std::string connect;
  std::chrono::seconds max_lifetime;
  bool debug;
  soci::connection_pool pool;
  std::vector<SessionState> sessions;  // by pool position; touched only by the lease holder
  // Bumped after this process changed a schema: sessions then drop their prepared statements,
  // whose described result columns may be out of date.
  std::atomic<std::uint64_t> schema_generation{0};
  ListingCache listings{kListingShapes, kListingBytes};
  std::recursive_mutex create_mu;  // serialises this process's lazy DDL
  std::atomic<bool> closed{false};
  // Run on every new SQLite connection: the journal mode and durability (see ConfigureSqlite).
  std::string sqlite_setup;
  // The largest "limit" a listing is given.
  std::int64_t max_limit = kDefaultMaxLimit;
  // On SQLite, the databases of projects other than "default" (null elsewhere and inside them).
  struct Projects;
  std::unique_ptr<Projects> projects;

  Impl(DBKind k, BlockingPool& b, std::size_t n, const soci::backend_factory* f, std::string c,
       std::chrono::seconds lifetime, bool dbg)
      : kind(k),
        dialect(k),
        blocking(b),
        size(n),
        backend(f),
        connect(std::move(c)),
        max_lifetime(lifetime),
        debug(dbg),
        pool(n),
        sessions(n) {}
  ~Impl();

  // The database holding `project`'s tables: this one, or on SQLite the project's own file, whose
  // pool is opened on first use. Null when that file does not exist yet and `create` is false. The
  // returned pointer keeps a project's pool open while held.
  DbResult<std::shared_ptr<Impl>> DatabaseOf(const std::string& project, bool create);

  // Waits (for a while at most) for running operations to give their sessions back and closes
  // them; operations after it fail.
  void CloseSessions();

  // A pooled session, opened on first use and reopened when older than the configured lifetime.
  class Lease {
   public:
    Lease(Impl& impl, int timeout_ms) : impl_(impl) {
      if (impl.closed) throw soci::soci_error("sql: database is closed");
      if (!impl.pool.try_lease(pos_, timeout_ms)) {
        throw soci::soci_error("timed out waiting for a database connection");
      }
      try {
        Prepare();
      } catch (...) {
        impl_.pool.give_back(pos_);
        throw;
      }
    }
    ~Lease() { impl_.pool.give_back(pos_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Conn Connection() { return Conn{impl_.pool.at(pos_), impl_.sessions[pos_].statements}; }

    // After a failed statement: a session whose connection has gone (the server restarted, or
    // ended it) is closed, so that the next lease of it opens a new connection instead of failing
    // forever. The failed operation itself is not retried: it may have reached the database.
    void CheckAfterFailure() {
      soci::session& s = impl_.pool.at(pos_);
      if (s.get_backend() == nullptr || s.is_connected()) return;
      impl_.sessions[pos_].statements.Clear();
      try {
        s.close();
      } catch (const std::exception&) {
        // Closing a dead connection may complain; the session is reopened on its next lease.
      }
    }

    // Closes the session whatever its state (a transaction that could not be ended must not be
    // handed to the next holder); it is reopened on its next lease.
    void Discard() {
      soci::session& s = impl_.pool.at(pos_);
      impl_.sessions[pos_].statements.Clear();
      try {
        if (s.get_backend() != nullptr) s.close();
      } catch (const std::exception&) {
      }
    }

   private:
    void Prepare() {
      soci::session& s = impl_.pool.at(pos_);
      SessionState& state = impl_.sessions[pos_];
      std::uint64_t generation = impl_.schema_generation.load(std::memory_order_acquire);
      if (state.generation != generation) {
        state.statements.Clear();
        state.generation = generation;
      }
      auto now = SteadyClock::now();
      bool expired = impl_.max_lifetime.count() > 0 && now - state.opened > impl_.max_lifetime;
      if (s.get_backend() != nullptr && !expired) return;
      // Prepared statements live on the connection: they go before it does.
      state.statements.Clear();
      if (s.get_backend() != nullptr) s.close();
      s.open(*impl_.backend, impl_.connect);
      if (impl_.kind == DBKind::kSqlite) ConfigureSqlite(s.get_backend(), impl_.sqlite_setup);
      state.opened = now;
    }

    Impl& impl_;
    std::size_t pos_ = 0;
  };

  void Trace(const Ctx& ctx, const Statement& st) const {
    if (debug) log::Info(ctx, "[SQL] {} {}", st.sql, st.params.size());
  }

  void SchemaChanged() { schema_generation.fetch_add(1, std::memory_order_acq_rel); }

  // ---- statements (blocking) ----

  // `expected`: how many rows the query is likely to give (its limit), 0 when unknown.
  static std::vector<Row> ReadRows(PreparedStatement& st, bool fetched, const TableDesc* table,
                                   std::size_t expected = 0) {
    std::vector<Row> rows;
    if (!fetched) return rows;
    rows.reserve(expected);
    const auto& columns = st.Columns(table);
    const soci::row& r = st.Row();
    do {
      // Each value is read straight into its place in the row.
      Row& row = rows.emplace_back(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        Field& field = row[i];
        field.column = columns[i].name;
        field.value = ReadValue(r, i, columns[i].type);
        if (columns[i].column) Coerce(field.value, columns[i].column->type);
      }
    } while (st.Fetch());
    return rows;
  }

  // Runs `fn` on the session's prepared form of `stmt`; a statement that failed is dropped.
  template <class Fn>
  static auto WithPrepared(Conn& c, const Statement& stmt, bool query, Fn&& fn) {
    PreparedStatement& st = c.statements.Get(c.session, stmt, query);
    try {
      return fn(st);
    } catch (...) {
      c.statements.Drop(st);
      throw;
    }
  }

  static std::int64_t Exec(Conn& c, const Statement& stmt) {
    return WithPrepared(c, stmt, false, [&](PreparedStatement& st) {
      st.Execute(stmt.params);
      return st.AffectedRows();
    });
  }

  static std::vector<Row> Query(Conn& c, const Statement& stmt, const TableDesc* table,
                                std::size_t expected = 0) {
    return WithPrepared(c, stmt, true, [&](PreparedStatement& st) {
      return ReadRows(st, st.Execute(stmt.params), table, expected);
    });
  }

  static std::int64_t CountOf(Conn& c, const Statement& stmt) {
    return WithPrepared(c, stmt, true, [&](PreparedStatement& st) -> std::int64_t {
      if (!st.Execute(stmt.params) || st.Row().size() == 0) return 0;
      std::int64_t count = AsCount(ReadValue(st.Row(), 0));
      // A kept statement must run to its end: an unfinished one holds SQLite's read lock, which
      // would keep every other connection from writing.
      while (st.Fetch()) {
      }
      return count;
    });
  }

  // DDL and catalogue queries run once in a while: not kept prepared.
  static std::int64_t ExecOnce(Conn& c, const std::string& sql) {
    PreparedStatement st(c.session, Statement{sql, {}, {}}, false);
    st.Execute({});
    return st.AffectedRows();
  }

  static std::vector<std::string> Names(Conn& c, const Fragment& query) {
    Statement stmt = Finish(query);
    PreparedStatement st(c.session, stmt, true);
    std::vector<std::string> out;
    for (const auto& row : ReadRows(st, st.Execute(stmt.params), nullptr)) {
      if (!row.empty()) {
        if (const auto* name = std::get_if<std::string>(&row.front().value)) out.push_back(*name);
      }
    }
    return out;
  }

  // Runs fn(conn) with a leased session; database errors become DbFailure. The wait for a free
  // session ends at the caller's deadline.
  template <class Fn>
  auto Attempt(const Ctx& ctx, Fn&& fn) -> DbResult<decltype(fn(std::declval<Conn&>()))> {
    try {
      Lease lease(*this, LeaseTimeoutMs(ctx));
      Conn conn = lease.Connection();
      try {
        return fn(conn);
      } catch (const std::exception&) {
        lease.CheckAfterFailure();
        throw;
      }
    } catch (const std::exception& e) {
      return std::unexpected(ToFailure(e));
    }
  }

  static int LeaseTimeoutMs(const Ctx& ctx) {
    auto left = ctx.Remaining();
    if (!left) return kLeaseTimeoutMs;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, kLeaseTimeoutMs));
  }

  // ---- lazy creation (blocking) ----

  Status Execute(const Ctx& ctx, const std::string& sql) {
    auto r = Attempt(ctx, [&](Conn& c) { return ExecOnce(c, sql); });
    SchemaChanged();
    if (!r) return Fail(DbError(r.error()));
    return {};
  }

  Status CreateDatabase(const Ctx& ctx, const std::string& project) {
    if (kind == DBKind::kSqlite) return {};
    std::lock_guard lock(create_mu);
    return Execute(ctx, dialect.CreateDatabase(project));
  }

  DbResult<bool> TableExists(const Ctx& ctx, const std::string& project, const TableDesc& table) {
    return Attempt(
        ctx, [&](Conn& c) { return !Names(c, dialect.TableExists(project, table.name)).empty(); });
  }

  DbResult<bool> TryCreateTable(const Ctx& ctx, const std::string& project,
                                const TableDesc& table) {
    auto created = Attempt(ctx, [&](Conn& c) {
      auto statements = dialect.CreateTable(project, table);
      if (kind == DBKind::kMySQL) {
        for (const auto& sql : statements) ExecOnce(c, sql);
        return true;
      }
      // The table, its indexes and comments appear together or not at all.
      soci::transaction tx(c.session);
      for (const auto& sql : statements) ExecOnce(c, sql);
      tx.commit();
      return true;
    });
    SchemaChanged();
    return created;
  }

  // Creates the table unless it exists; creates the database or schema first when the database
  // says it is missing.
  Status CreateTable(const Ctx& ctx, const std::string& project, const TableDesc& table) {
    std::lock_guard lock(create_mu);
    auto exists = TableExists(ctx, project, table);
    if (exists && *exists) return {};
    auto created = TryCreateTable(ctx, project, table);
    if (created) return {};
    if (Classify(kind, project, created.error()) == DbErrorKind::kDBNotExist) {
      if (auto s = CreateDatabase(ctx, project); !s) return s;
      created = TryCreateTable(ctx, project, table);
      if (created) return {};
    }
    // Another process may have created it meanwhile.
    exists = TableExists(ctx, project, table);
    if (exists && *exists) return {};
    return Fail(DbError(created.error()));
  }

  // Adds the descriptor's columns and indexes the table lacks; changes nothing else.
  Status UpgradeTable(const Ctx& ctx, const std::string& project, const TableDesc& table) {
    std::lock_guard lock(create_mu);
    // The table may have changed under statements prepared before, here or in another process.
    SchemaChanged();
    auto columns =
        Attempt(ctx, [&](Conn& c) { return Names(c, dialect.ListColumns(project, table.name)); });
    if (!columns) return Fail(DbError(columns.error()));
    for (const auto& column : table.columns) {
      if (std::find(columns->begin(), columns->end(), column.name) != columns->end()) continue;
      if (auto s = Execute(ctx, dialect.AddColumn(project, table, column)); !s) return s;
    }
    auto indexes =
        Attempt(ctx, [&](Conn& c) { return Names(c, dialect.ListIndexes(project, table.name)); });
    if (!indexes) return Fail(DbError(indexes.error()));
    for (const auto& index : table.indexes) {
      std::string name = dialect.IndexName(table, index);
      if (std::find(indexes->begin(), indexes->end(), name) != indexes->end()) continue;
      if (auto s = Execute(ctx, dialect.CreateIndex(project, table, index)); !s) return s;
    }
    return {};
  }

  // Runs `op`; on a failure reacts once as `recovery` says. `empty` is the result of a list
  // operation on a project or table that does not exist yet. A caller whose Ctx is done gets its
  // error instead, before the statement runs and before any recovery.
  template <class T, class Op>
  Result<T> WithRecovery(const Ctx& ctx, const std::string& project, const TableDesc& table,
                         Recovery recovery, Op&& op, T empty) {
    if (auto done = CtxError(ctx)) return Fail(std::move(*done));
    auto first = Attempt(ctx, op);
    if (first) return std::move(*first);
    if (auto done = CtxError(ctx)) return Fail(std::move(*done));
    if (recovery == Recovery::kNone) return Fail(DbError(first.error()));
    switch (Classify(kind, project, first.error())) {
      case DbErrorKind::kDBNotExist:
        if (recovery == Recovery::kSingle) return Fail(ErrNotFound());
        if (recovery == Recovery::kList) return empty;
        if (auto s = CreateDatabase(ctx, project); !s) return Fail(s.error());
        if (auto s = CreateTable(ctx, project, table); !s) return Fail(s.error());
        break;
      case DbErrorKind::kTableNotExist:
        if (recovery == Recovery::kSingle) return Fail(ErrNotFound());
        if (recovery == Recovery::kList) return empty;
        if (kind == DBKind::kMySQL) {
          if (auto s = CreateDatabase(ctx, project); !s) return Fail(s.error());
        }
        if (auto s = CreateTable(ctx, project, table); !s) return Fail(s.error());
        break;
      case DbErrorKind::kUnknownColumn:
      case DbErrorKind::kLackColumn:
        if (auto s = UpgradeTable(ctx, project, table); !s) return Fail(s.error());
        break;
      case DbErrorKind::kCachePlan:
        // The failed statement was dropped; the retry prepares it afresh.
        break;
      case DbErrorKind::kOther:
        return Fail(DbError(first.error()));
    }
    if (auto done = CtxError(ctx)) return Fail(std::move(*done));
    auto second = Attempt(ctx, op);
    if (second) return std::move(*second);
    return Fail(DbError(second.error()));
  }

  // WithRecovery on the database of `project` (on SQLite its own file; a project whose file does
  // not exist yet has no tables, and only an insert creates it).
  template <class T, class Op>
  Result<T> Run(const Ctx& ctx, const std::string& project, const TableDesc& table,
                Recovery recovery, Op&& op, T empty) {
    metrics::Stopwatch watch;
    Result<T> result = RunOnDatabase<T>(ctx, project, table, recovery, op, std::move(empty));
    metrics::StoreOperation(OperationName(recovery), DbName(kind),
                            result ? 0 : result.error().Code(), watch.Seconds());
    return result;
  }
  static std::string_view OperationName(Recovery recovery) {
    switch (recovery) {
      case Recovery::kInsert:
        return "insert";
      case Recovery::kSingle:
        return "get";
      case Recovery::kList:
        return "list";
      case Recovery::kNone:
        return "write";
    }
    return "write";
  }
  static std::string_view DbName(DBKind kind) {
    return kind == DBKind::kSqlite ? "sqlite3" : kind == DBKind::kMySQL ? "mysql" : "postgres";
  }
  template <class T, class Op>
  Result<T> RunOnDatabase(const Ctx& ctx, const std::string& project, const TableDesc& table,
                          Recovery recovery, Op&& op, T empty) {
    auto db = DatabaseOf(project, recovery == Recovery::kInsert);
    if (!db) return Fail(DbError(db.error()));
    if (*db) return (*db)->WithRecovery<T>(ctx, project, table, recovery, op, std::move(empty));
    if (auto done = CtxError(ctx)) return Fail(std::move(*done));
    if (recovery == Recovery::kSingle) return Fail(ErrNotFound());
    if (recovery == Recovery::kList) return empty;
    return Fail(DbError(Errorf("no such table: {}", table.name)));
  }

  template <class Fn>
  auto OnPool(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    co_return co_await Offload(blocking, std::move(fn));
  }
};

// On SQLite, the databases of projects other than "default": a file and a pool each, opened on
// first use and closed when unused for `idle` or when more than `cap` are open (least recently
// used first). A database that an operation or transaction holds is never closed under it.
struct Client::Impl::Projects {
  struct Entry {
    std::shared_ptr<Impl> db;
    SteadyClock::time_point used;
  };
  std::filesystem::path base;  // the file of project "default"
  std::size_t cap = 32;
  SteadyClock::duration idle = std::chrono::minutes(5);
  std::mutex mu;
  std::unordered_map<std::string, Entry> open;  // guarded by mu
  bool closed = false;                          // guarded by mu
};

}  // namespace zolvex::store
