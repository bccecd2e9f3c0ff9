#include <soci/connection-pool.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "common/ctx_error.h"
#include "common/runtime.h"
#include "log/log.h"
#include "store/db_errors.h"
#include "store/listing_cache.h"
#include "store/local_time.h"
#include "store/prepared.h"
#include "store/relative_time.h"
#include "store/sql_builder.h"
#include "store/store.h"

namespace zolvex::store {
namespace {

using SteadyClock = std::chrono::steady_clock;
template <class T>
using DbResult = std::expected<T, DbFailure>;

// How long an operation waits for a free pooled connection before failing (at most).
constexpr int kLeaseTimeoutMs = 30000;
// Prepared statements a pooled session keeps, and how long: a statement whose result columns were
// described before another process altered the table is prepared afresh after this age.
constexpr std::size_t kPreparedPerSession = 64;
constexpr std::chrono::minutes kPreparedMaxAge{5};
// Listing shapes kept with their SQL (see listing_cache.h), by count and by bytes of key and text.
constexpr std::size_t kListingShapes = 256;
constexpr std::size_t kListingBytes = 4 << 20;
// How long Close waits for running operations to give their sessions back.
constexpr std::chrono::seconds kCloseWait{10};

// A value of a libpq or SOCI connection string, quoted when it needs to be.
std::string ConnValue(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '\'' || c == '\\' || c == '"' || c == '=') plain = false;
  }
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The charset named in the MySQL parameters ("charset=utf8mb4&parseTime=True"), utf8mb4 by default.
std::string MySQLCharset(std::string_view parameters) {
  std::size_t start = 0;
  while (start <= parameters.size()) {
    std::size_t end = parameters.find('&', start);
    std::string_view pair =
        parameters.substr(start, end == std::string_view::npos ? end : end - start);
    if (pair.substr(0, 8) == "charset=") {
      std::string_view value = pair.substr(8);
      return std::string(value.substr(0, value.find(',')));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "utf8mb4";
}

// SQLite reads a double-quoted name that is no column as a string literal, so a filter on a
// misspelt column would compare two constants instead of failing; this turns that off. (The
// backend's type information is not exported by the library, hence no vptr check here.)
__attribute__((no_sanitize("vptr"))) void DisableQuotedStrings(
    soci::details::session_backend* backend) {
  auto* db = static_cast<soci::sqlite3_session_backend*>(backend)->conn_;
  // SOCI declares the SQLite API inside namespace sqlite_api.
  sqlite_api::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite_api::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

DbFailure ToFailure(const std::exception& e) {
  DbFailure failure;
  if (const auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    failure.native_code = static_cast<int>(my->err_num_);
    failure.message = my->get_error_message();
  } else if (const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    failure.sqlstate = pg->sqlstate();
    failure.message = pg->get_error_message();
  } else if (const auto* lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
    failure.native_code = lite->result();
    failure.message = lite->get_error_message();
  } else if (const auto* soci_e = dynamic_cast<const soci::soci_error*>(&e)) {
    failure.message = soci_e->get_error_message();
  } else {
    failure.message = e.what();
  }
  while (!failure.message.empty() &&
         (failure.message.back() == '\n' || failure.message.back() == ' ')) {
    failure.message.pop_back();
  }
  return failure;
}

Error DbError(const DbFailure& failure) {
  return WrapWithCode(Error(failure.message), kCodeDBError);
}
Error DbError(const Error& error) { return WrapWithCode(error, kCodeDBError); }

Value ReadValue(const soci::row& r, std::size_t i, soci::data_type type) {
  if (r.get_indicator(i) == soci::i_null) return std::monostate{};
  switch (type) {
    case soci::dt_string:
      return r.get<std::string>(i);
    case soci::dt_double:
      return r.get<double>(i);
    case soci::dt_integer:
      return static_cast<std::int64_t>(r.get<int>(i));
    case soci::dt_long_long:
      return static_cast<std::int64_t>(r.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return static_cast<std::int64_t>(r.get<unsigned long long>(i));
    case soci::dt_date:
      return FromLocalTm(r.get<std::tm>(i));
    default:
      return std::monostate{};
  }
}

Value ReadValue(const soci::row& r, std::size_t i) {
  return ReadValue(r, i, r.get_properties(i).get_data_type());
}

// Turns a stored value into the type its descriptor column has, in place (drivers differ in how
// they hand back booleans and date-times); a value already of that type is left alone.
void Coerce(Value& v, ColumnType type) {
  if (IsNull(v)) return;
  switch (type) {
    case ColumnType::kBool:
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        v = *n != 0;
      } else if (const auto* d = std::get_if<double>(&v)) {
        v = *d != 0;
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        v = *s == "1" || *s == "t" || *s == "true" || *s == "TRUE";
      }
      return;
    case ColumnType::kTime:
      if (const auto* s = std::get_if<std::string>(&v)) {
        if (auto t = ParseLocal(std::string_view(*s).substr(0, 19))) v = *t;
      }
      return;
    case ColumnType::kText:
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        v = std::to_string(*n);
      } else if (const auto* t = std::get_if<Timestamp>(&v)) {
        v = FormatLocal(*t);
      }
      return;
    case ColumnType::kInt:
      if (const auto* d = std::get_if<double>(&v)) v = static_cast<std::int64_t>(*d);
      return;
    case ColumnType::kFloat:
      if (const auto* n = std::get_if<std::int64_t>(&v)) v = static_cast<double>(*n);
      return;
  }
}

std::int64_t AsCount(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return std::atoll(s->c_str());
  return 0;
}

enum class Recovery {
  kInsert,  // R1: create what is missing and insert again
  kSingle,  // R2: a missing database or table is "not found"
  kList,    // R3: a missing database or table is an empty result
  kNone,
};

}  // namespace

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
      if (impl_.kind == DBKind::kSqlite) {
        DisableQuotedStrings(s.get_backend());
      }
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

  template <class Fn>
  auto OnPool(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    co_return co_await Offload(blocking, std::move(fn));
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

DBKind Client::Kind() const { return impl_->kind; }

Result<std::unique_ptr<Client>> Client::NewDB(const config::DBConfig& config,
                                              BlockingPool& blocking) {
  DBKind kind;
  const soci::backend_factory* factory = nullptr;
  std::string connect;
  if (config.DBType == "mysql") {
    kind = DBKind::kMySQL;
    factory = &soci::mysql;
    const auto& c = config.MySQL;
    connect = fmt::format("host={} port={} user={} password={} db={} charset={}", ConnValue(c.Host),
                          c.Port, ConnValue(c.User), ConnValue(c.Password), ConnValue(c.DBName),
                          ConnValue(MySQLCharset(c.Parameters)));
  } else if (config.DBType == "postgres") {
    kind = DBKind::kPostgres;
    factory = &soci::postgresql;
    const auto& c = config.Postgres;
    connect = fmt::format("host={} port={} user={} dbname={} password={}", ConnValue(c.Host),
                          c.Port, ConnValue(c.User), ConnValue(c.DBName), ConnValue(c.Password));
    if (!c.SSLMode.empty()) connect += " sslmode=" + ConnValue(c.SSLMode);
  } else if (config.DBType == "sqlite3") {
    kind = DBKind::kSqlite;
    factory = &soci::sqlite3;
    std::filesystem::path path(config.Sqlite3.Path);
    std::error_code ec;
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return Fail(Errorf("初始化数据库错误:{}", ec.message()));
    }
    // A writer waits up to 30 seconds for another connection's lock instead of failing at once.
    connect = "db=" + ConnValue(config.Sqlite3.Path) + " timeout=30";
  } else {
    return Fail(Error("未知数据库类型"));
  }
  std::size_t size = config.MaxOpenConns > 0 ? static_cast<std::size_t>(config.MaxOpenConns) : 10;
  auto impl =
      std::make_unique<Impl>(kind, blocking, size, factory, std::move(connect),
                             std::chrono::seconds(std::max(config.MaxLifetime, 0)), config.Debug);
  try {
    Impl::Lease lease(*impl, kLeaseTimeoutMs);
  } catch (const std::exception& e) {
    return Fail(Errorf("初始化数据库错误:{}", ToFailure(e).message));
  }
  auto ping = impl->Attempt(Ctx(), [&](Impl::Conn& c) { return Impl::ExecOnce(c, "SELECT 1"); });
  if (!ping) {
    Client closing(std::move(impl));
    return Fail(Errorf("数据库ping错误:{}", ping.error().message));
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void Client::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  const char* name = impl_->kind == DBKind::kMySQL      ? "mysql"
                     : impl_->kind == DBKind::kPostgres ? "postgres"
                                                        : "sqlite3";
  // Operations still running keep their sessions until they finish (for a while at most): each
  // session is taken from the pool before its statements and connection go.
  auto until = SteadyClock::now() + kCloseWait;
  for (std::size_t i = 0; i < impl_->size; ++i) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    std::size_t pos = 0;
    if (!impl_->pool.try_lease(pos, static_cast<int>(std::max<std::int64_t>(left, 0)))) {
      log::Error(Ctx(), "关闭{}数据库错误:{}", name, "a connection is still in use");
      break;
    }
    try {
      impl_->sessions[pos].statements.Clear();
      soci::session& s = impl_->pool.at(pos);
      if (s.get_backend() != nullptr) s.close();
    } catch (const std::exception& e) {
      log::Error(Ctx(), "关闭{}数据库错误:{}", name, ToFailure(e).message);
    }
  }
}

namespace {

Timestamp Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Replaces relative time words in the filter; unreadable numbers are logged and left alone.
QueryOption WithTimes(const Ctx& ctx, QueryOption option) {
  ExpandRelativeTimes(option.filter, Now(),
                      [&](const Error& e) { log::Error(ctx, "时间周期转数字失败:{}", e.Text()); });
  return option;
}

}  // namespace

Client::Task<std::int64_t> Client::Save(Ctx ctx, std::string project, const TableDesc& table,
                                        Row row) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->dialect, project, table, true);
  auto stmt = builder.Insert(row, Now());
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool(
      [&impl, &ctx, &project, &table, &stmt]() -> Result<std::int64_t> {
        return impl.WithRecovery<std::int64_t>(
            ctx, project, table, Recovery::kInsert,
            [&](Impl::Conn& s) { return impl.Exec(s, *stmt); }, 0);
      });
}

Client::Task<std::optional<Row>> Client::FindByID(Ctx ctx, std::string project,
                                                  const TableDesc& table, std::string id) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->dialect, project, table, true);
  auto stmt = builder.FindByID(id);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::optional<Row>> {
    return impl.WithRecovery<std::optional<Row>>(
        ctx, project, table, Recovery::kSingle,
        [&](Impl::Conn& s) -> std::optional<Row> {
          auto rows = impl.Query(s, *stmt, &table);
          if (rows.empty()) return std::nullopt;
          return std::move(rows.front());
        },
        std::nullopt);
  });
}

Client::Task<FindResult> Client::FindFilter(Ctx ctx, std::string project, const TableDesc& table,
                                            QueryOption option, Destination destination) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  option = WithTimes(ctx, std::move(option));
  SqlBuilder builder(impl_->dialect, project, table, destination == Destination::kRecord);
  auto listing = impl_->listings.List(builder, option);
  if (!listing) co_return Fail(DbError(listing.error()));
  const std::optional<Statement>& count = listing->count;
  const std::optional<Statement>& select = listing->select;
  // A page's size, to read its rows without regrowing (a very large limit is not trusted for it).
  std::size_t expected = option.limit && *option.limit > 0
                             ? static_cast<std::size_t>(std::min<std::int64_t>(*option.limit, 1000))
                             : 0;
  if (count) impl_->Trace(ctx, *count);
  if (select) impl_->Trace(ctx, *select);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<FindResult> {
    return impl.WithRecovery<FindResult>(
        ctx, project, table, Recovery::kList,
        [&](Impl::Conn& s) {
          FindResult out;
          if (count) out.count = impl.CountOf(s, *count);
          if (select) out.rows = impl.Query(s, *select, &table, expected);
          return out;
        },
        FindResult{});
  });
}

namespace {

template <class Impl>
auto CountTask(Impl& impl, const Ctx& ctx, const std::string& project, const TableDesc& table,
               const QueryOption& option, Recovery recovery)
    -> boost::asio::awaitable<Result<std::int64_t>> {
  SqlBuilder builder(impl.dialect, project, table, true);
  auto stmt = builder.CountFilter(option.filter);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl.Trace(ctx, *stmt);
  co_return co_await impl.OnPool([&]() -> Result<std::int64_t> {
    return impl.template WithRecovery<std::int64_t>(
        ctx, project, table, recovery,
        [&](typename Impl::Conn& s) { return impl.CountOf(s, *stmt); }, 0);
  });
}

}  // namespace

Client::Task<std::int64_t> Client::Count(Ctx ctx, std::string project, const TableDesc& table,
                                         QueryOption option) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  option = WithTimes(ctx, std::move(option));
  co_return co_await CountTask(*impl_, ctx, project, table, option, Recovery::kList);
}

Client::Task<std::int64_t> Client::FindCount(Ctx ctx, std::string project, const TableDesc& table,
                                             QueryOption option) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  option = WithTimes(ctx, std::move(option));
  co_return co_await CountTask(*impl_, ctx, project, table, option, Recovery::kNone);
}

Client::Task<std::int64_t> Client::UpdateByID(Ctx ctx, std::string project, const TableDesc& table,
                                              std::string id, Row row) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->dialect, project, table, true);
  auto stmt = builder.UpdateByID(id, row, true);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  if (stmt->sql.empty()) co_return 0;
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.WithRecovery<std::int64_t>(
        ctx, project, table, Recovery::kSingle, [&](Impl::Conn& s) { return impl.Exec(s, *stmt); },
        0);
  });
}

Client::Task<std::int64_t> Client::ReplaceByID(Ctx ctx, std::string project, const TableDesc& table,
                                               std::string id, Row row) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->dialect, project, table, true);
  const Column* pk = table.PrimaryKey();
  const Value* own_id = FindValue(row, pk ? pk->name : "id");
  bool own_id_empty =
      !own_id || IsNull(*own_id) ||
      (std::holds_alternative<std::string>(*own_id) && std::get<std::string>(*own_id).empty());
  auto insert = builder.Insert(row, Now());
  if (!insert) co_return Fail(DbError(insert.error()));
  auto exists = builder.FindByID(id);
  if (!exists) co_return Fail(DbError(exists.error()));
  auto update = builder.UpdateByID(id, row, false);
  if (!update) co_return Fail(DbError(update.error()));
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.WithRecovery<std::int64_t>(
        ctx, project, table, Recovery::kSingle,
        [&](Impl::Conn& s) -> std::int64_t {
          // The existence test (not the update's count, which MySQL reports as 0 for a row left
          // unchanged) decides between update and insert.
          if (own_id_empty || impl.Query(s, *exists, nullptr).empty()) return impl.Exec(s, *insert);
          if (update->sql.empty()) return 0;
          return impl.Exec(s, *update);
        },
        0);
  });
}

Client::Task<std::int64_t> Client::UpdateFilter(Ctx ctx, std::string project,
                                                const TableDesc& table, Row row,
                                                QueryOption option) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  option = WithTimes(ctx, std::move(option));
  SqlBuilder builder(impl_->dialect, project, table, true);
  auto stmt = builder.UpdateFilter(row, option.filter);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  if (stmt->sql.empty()) co_return 0;
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.WithRecovery<std::int64_t>(
        ctx, project, table, Recovery::kList, [&](Impl::Conn& s) { return impl.Exec(s, *stmt); },
        0);
  });
}

boost::asio::awaitable<Status> Client::DeleteByID(Ctx ctx, std::string project,
                                                  const TableDesc& table, std::string id) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->dialect, project, table, true);
  auto stmt = builder.DeleteByID(id);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  auto r = co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.WithRecovery<std::int64_t>(
        ctx, project, table, Recovery::kNone, [&](Impl::Conn& s) { return impl.Exec(s, *stmt); },
        0);
  });
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Client::Task<std::int64_t> Client::DeleteFilter(Ctx ctx, std::string project,
                                                const TableDesc& table, QueryOption option) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  option = WithTimes(ctx, std::move(option));
  SqlBuilder builder(impl_->dialect, project, table, true);
  auto stmt = builder.DeleteFilter(option.filter);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.WithRecovery<std::int64_t>(
        ctx, project, table, Recovery::kNone, [&](Impl::Conn& s) { return impl.Exec(s, *stmt); },
        0);
  });
}

}  // namespace zolvex::store
