/*
 * Runs table reads and writes against MySQL, PostgreSQL or SQLite through pools of SOCI sessions,
 * and turns backend exceptions into coded errors. A table operation checks its context, builds its
 * SQL on the calling coroutine, then hands the blocking part to OnPool, where Run calls back with
 * a connection and a recovery mode. With SQLite, a project other than the default one has its own
 * database file, whose pool is opened on demand and kept in a map guarded by a mutex. NewDB
 * returns a client only after a connection and a test query have worked. Close marks the map
 * closed first, then drains the project pools and last the main one.
 */
#include <soci/connection-pool.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/ctx_error.h"
#include "common/runtime.h"
#include "common/unavailable.h"
#include "log/log.h"
#include "store/client_impl.h"
#include "store/db_errors.h"
#include "store/listing_cache.h"
#include "store/local_time.h"
#include "store/prepared.h"
#include "store/project_file.h"
#include "store/relative_time.h"
#include "store/sql_builder.h"

namespace zolvex::store {
namespace {

// A value of a libpq or SOCI connection string, quoted when it needs to be.
std::string ConnValue(std::string_view value) {
  // An empty value counts as not plain and comes out as ''. Written bare, libpq would skip the
  // blank after the equals sign and read the next word as the value.
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '\'' || c == '\\' || c == '"' || c == '=') plain = false;
  }
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    // Inside the quotes a backslash protects the two characters that would end or alter the value:
    // it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The charset named in the MySQL parameters ("charset=utf8mb4&parseTime=True"), utf8mb4 by default.
std::string MySQLCharset(std::string_view parameters) {
  std::size_t start = 0;
  // The bound includes size() because a trailing & leaves start there; substr at that position is
  // still valid and gives an empty pair, while any position beyond it would throw.
  while (start <= parameters.size()) {
    std::size_t end = parameters.find('&', start);
    std::string_view pair =
        parameters.substr(start, end == std::string_view::npos ? end : end - start);
    if (pair.substr(0, 8) == "charset=") {
      std::string_view value = pair.substr(8);
      // With "parseTime=True&charset=utf8mb4,utf8" the first pair ends at 14, the second starts at
      // 15, and its list is cut at the comma to utf8mb4. Without a comma find gives npos and the
      // whole value stays.
      return std::string(value.substr(0, value.find(',')));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "utf8mb4";
}

}  // namespace

// SQLite reads a double-quoted name that is no column as a string literal, so a filter on a
// misspelt column would compare two constants instead of failing; this turns that off. (The
// backend's type information is not exported by the library, hence no vptr check here.)
__attribute__((no_sanitize("vptr"))) void ConfigureSqlite(soci::details::session_backend* backend,
                                                          const std::string& setup) {
  // The cast is unchecked, so the caller must pass the backend of a SQLite session and no other.
  auto* db = static_cast<soci::sqlite3_session_backend*>(backend)->conn_;
  // SOCI declares the SQLite API inside namespace sqlite_api.
  sqlite_api::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  // SQLite has separate switches: the one above covers queries and row changes, this one schema
  // statements such as CREATE INDEX.
  sqlite_api::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  if (setup.empty()) return;
  char* message = nullptr;
  if (sqlite_api::sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases it. SQLite may leave the message null, hence
    // the fallback; freeing null does nothing.
    std::string text = message ? message : "setting up the connection failed";
    sqlite_api::sqlite3_free(message);
    // A plain soci_error carries no result code, so ToFailure keeps only the text of a failed
    // set-up.
    throw soci::soci_error(text);
  }
}

// Tests the backend error types before soci::soci_error, their common base: the base would match
// them too, and the native code or SQLSTATE would be lost.
DbFailure ToFailure(const std::exception& e) {
  DbFailure failure;
  std::optional<DBKind> kind;
  if (const auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    failure.native_code = static_cast<int>(my->err_num_);
    failure.message = my->get_error_message();
    kind = DBKind::kMySQL;
  } else if (const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    failure.sqlstate = pg->sqlstate();
    failure.message = pg->get_error_message();
    kind = DBKind::kPostgres;
  } else if (const auto* lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
    failure.native_code = lite->result();
    failure.message = lite->get_error_message();
    kind = DBKind::kSqlite;
  } else if (const auto* soci_e = dynamic_cast<const soci::soci_error*>(&e)) {
    failure.message = soci_e->get_error_message();
  } else {
    failure.message = e.what();
  }
  // Trims the line end that libpq puts after its messages, and any blanks before it, so the text
  // can be embedded in log lines and wrapped errors.
  while (!failure.message.empty() &&
         (failure.message.back() == '\n' || failure.message.back() == ' ')) {
    failure.message.pop_back();
  }
  // Without a backend's error there are no codes (both are 0); the texts still tell a lost
  // connection.
  failure.outage = OutageOf(kind.value_or(DBKind::kSqlite), failure);
  return failure;
}

Error DbError(const DbFailure& failure) {
  // The database down or full is not the caller's fault: 503, whatever code wraps it further on.
  if (failure.outage == DbOutage::kUnreachable) {
    return Unavailable(kCodeDatabaseUnavailable, "数据库不可用", Error(failure.message));
  }
  if (failure.outage == DbOutage::kFull) {
    return Unavailable(kCodeDatabaseFull, "数据库存储空间已满", Error(failure.message));
  }
  return WrapWithCode(Error(failure.message), kCodeDBError);
}
// Serves errors raised while building a statement, before the database is involved, so there is no
// outage to sort out as in the overload above.
Error DbError(const Error& error) { return WrapWithCode(error, kCodeDBError); }

// The type is a parameter so that a caller reading many rows of one result can look it up once;
// the overload below looks it up for each value. The switch must ask SOCI for the matching C++
// type, since get throws on a mismatch.
Value ReadValue(const soci::row& r, std::size_t i, soci::data_type type) {
  // Has to come first: SOCI throws when a null column is fetched as a plain type.
  if (r.get_indicator(i) == soci::i_null) return std::monostate{};
  switch (type) {
    case soci::dt_string:
      return r.get<std::string>(i);
    case soci::dt_double:
      return r.get<double>(i);
    case soci::dt_integer:
      // Widened to 64 bits so that Value holds one integer type, which is the one Coerce and
      // AsCount test for.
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
        // Any other text becomes false, for example "f" or "0".
        v = *s == "1" || *s == "t" || *s == "true" || *s == "TRUE";
      }
      return;
    case ColumnType::kTime:
      if (const auto* s = std::get_if<std::string>(&v)) {
        // Nineteen characters are exactly "YYYY-MM-DD HH:MM:SS", so a fraction or zone after the
        // seconds is cut off before parsing. Shorter text is passed whole, and text that does not
        // parse stays a string.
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
      // The cast drops the fraction towards zero: 3.9 becomes 3 and -3.9 becomes -3.
      if (const auto* d = std::get_if<double>(&v)) v = static_cast<std::int64_t>(*d);
      return;
    case ColumnType::kFloat:
      if (const auto* n = std::get_if<std::int64_t>(&v)) v = static_cast<double>(*n);
      return;
  }
}

// Accepts a count as integer, floating-point number or text, since the type depends on the driver.
// Null and the remaining types give 0, as does text that does not start with a number.
std::int64_t AsCount(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return std::atoll(s->c_str());
  return 0;
}

namespace {

// The SQLite connection set-up for the configured journal mode and durability. The names go into
// SQL text, so only the modes this service supports are accepted (MEMORY and OFF journals can
// leave a corrupt file behind after a crash).
Result<std::string> SqliteSetup(const config::Sqlite3Config& c) {
  static constexpr std::string_view kJournals[] = {"DELETE", "TRUNCATE", "PERSIST", "WAL"};
  static constexpr std::string_view kSyncs[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
  auto upper = [](std::string text) {
    // Goes through unsigned char because toupper is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  // Empty settings fall back to WAL and FULL, and case does not matter: "wal" is looked up as
  // "WAL". The error messages below still show the spelling from the configuration.
  std::string journal = upper(c.JournalMode.empty() ? "WAL" : c.JournalMode);
  std::string sync = upper(c.Synchronous.empty() ? "FULL" : c.Synchronous);
  if (std::find(std::begin(kJournals), std::end(kJournals), journal) == std::end(kJournals)) {
    return Fail(
        Errorf("初始化数据库错误:unsupported Sqlite3.JournalMode \"{}\" (DELETE, TRUNCATE, "
               "PERSIST or WAL)",
               c.JournalMode));
  }
  if (std::find(std::begin(kSyncs), std::end(kSyncs), sync) == std::end(kSyncs)) {
    return Fail(
        Errorf("初始化数据库错误:unsupported Sqlite3.Synchronous \"{}\" (OFF, NORMAL, "
               "FULL or EXTRA)",
               c.Synchronous));
  }
  return fmt::format("PRAGMA journal_mode={}; PRAGMA synchronous={};", journal, sync);
}

// SOCI's connection string of a SQLite file. A writer waits up to 30 seconds for another
// connection's lock instead of failing at once.
std::string SqliteConnect(const std::filesystem::path& file) {
  return "db=" + ConnValue(file.string()) + " timeout=30";
}

const char* KindName(DBKind kind) {
  return kind == DBKind::kMySQL ? "mysql" : kind == DBKind::kPostgres ? "postgres" : "sqlite3";
}

}  // namespace

Client::Impl::~Impl() = default;

// Picks the pool that serves a project. An empty pointer with no error means that the project's
// file does not exist and create was false. The returned pointer doubles as the in-use mark: while
// a caller holds it, the entry's use_count stays above 1 and neither the idle sweep nor the cap
// can evict it.
DbResult<std::shared_ptr<Client::Impl>> Client::Impl::DatabaseOf(const std::string& project,
                                                                 bool create) {
  // This database, held without ownership: it lives as long as the client.
  if (!projects || project == kDefaultProject)
    return std::shared_ptr<Impl>(std::shared_ptr<Impl>(), this);
  // Its place before the lock matters: locals are destroyed in reverse order, so the lock goes
  // first and other callers need not wait while these pools are torn down.
  std::vector<std::shared_ptr<Impl>> closing;  // closed after the lock is released
  std::lock_guard lock(projects->mu);
  if (projects->closed) return std::unexpected(DbFailure{.message = "sql: database is closed"});
  auto now = SteadyClock::now();
  auto& open = projects->open;
  // Each lookup sweeps idle pools first, so no timer is needed. The requested project may itself
  // be swept here and is then opened afresh below.
  for (auto it = open.begin(); it != open.end();) {
    // A count of 1 means that only the map holds the pool. This method copies entries only under
    // the lock, so the count cannot rise during the pass.
    bool unused = it->second.db.use_count() == 1;
    if (unused && now - it->second.used > projects->idle) {
      closing.push_back(std::move(it->second.db));
      it = open.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = open.find(project); it != open.end()) {
    // Idle time runs from the last hand-out, not from the moment the caller lets go.
    it->second.used = now;
    return it->second.db;
  }
  auto file = ProjectDatabaseFile(projects->base, project);
  if (!file) return std::unexpected(DbFailure{.message = file.error().Text()});
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent. Reads
  // can thus ask for a project without creating its file.
  if (!create && !std::filesystem::exists(*file, ec)) return std::shared_ptr<Impl>();
  auto db = std::make_shared<Impl>(kind, blocking, size, backend, SqliteConnect(*file),
                                   max_lifetime, debug);
  db->sqlite_setup = sqlite_setup;
  // Evicts the least recently used free pool until there is room for one more. With a cap of 2 and
  // two free pools handed out 10 and 5 seconds ago, the first goes; if that one is in use, the
  // second goes instead.
  while (open.size() >= projects->cap) {
    auto oldest = open.end();
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (it->second.db.use_count() != 1) continue;
      if (oldest == open.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == open.end()) break;  // all in use: over the cap until they are not
    closing.push_back(std::move(oldest->second.db));
    open.erase(oldest);
  }
  // The map and the local variable now share the pool, so it counts as in use from the start.
  open.emplace(project, Projects::Entry{db, now});
  return db;
}

// Drains the pool by leasing every session without giving it back. Each turn therefore gets a
// different session, and none closed here can be leased again.
void Client::Impl::CloseSessions() {
  // The atomic exchange lets just one caller do the work, even when two threads close at once.
  if (closed.exchange(true)) return;
  // Operations still running keep their sessions until they finish (for a while at most): each
  // session is taken from the pool before its statements and connection go.
  auto until = SteadyClock::now() + kCloseWait;
  for (std::size_t i = 0; i < size; ++i) {
    // One deadline covers all sessions, so each turn waits only for what is left. Rounding up
    // keeps a remainder below a millisecond from becoming 0, and the clamp matters because SOCI
    // takes a negative timeout as waiting without end.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    std::size_t pos = 0;
    if (!pool.try_lease(pos, static_cast<int>(std::max<std::int64_t>(left, 0)))) {
      log::Error(Ctx(), "关闭{}数据库错误:{}", KindName(kind), "a connection is still in use");
      // try_lease takes whichever session is free, so a failure means that all the remaining ones
      // are in use and trying further would not help.
      break;
    }
    // A failure is logged and the loop goes on, so one broken connection does not keep the others
    // from being closed.
    try {
      sessions[pos].statements.Clear();
      soci::session& s = pool.at(pos);
      // A session without a backend has no open connection, so there is nothing to close.
      if (s.get_backend() != nullptr) s.close();
    } catch (const std::exception& e) {
      log::Error(Ctx(), "关闭{}数据库错误:{}", KindName(kind), ToFailure(e).message);
    }
  }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Close can wait for running operations, so destroying a client may block the calling thread.
Client::~Client() { Close(); }

DBKind Client::Kind() const { return impl_->kind; }

boost::asio::awaitable<Status> Client::Ping(Ctx ctx) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  Impl& impl = *impl_;
  // The lambda borrows ctx and impl from this coroutine's frame, so its work must be over before
  // the co_await resumes. The table operations below rely on the same rule.
  co_return co_await impl_->OnPool([&impl, &ctx]() -> Status {
    auto r = impl.Attempt(ctx, [](Impl::Conn& c) { return Impl::ExecOnce(c, "SELECT 1"); });
    if (!r) return Fail(DbError(r.error()));
    return {};
  });
}

Result<std::unique_ptr<Client>> Client::NewDB(const config::DBConfig& config,
                                              BlockingPool& blocking) {
  DBKind kind;
  const soci::backend_factory* factory = nullptr;
  std::string connect;
  std::string sqlite_setup;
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
    // Left out when empty, so that libpq applies its own default.
    if (!c.SSLMode.empty()) connect += " sslmode=" + ConnValue(c.SSLMode);
  } else if (config.DBType == "sqlite3") {
    kind = DBKind::kSqlite;
    factory = &soci::sqlite3;
    auto setup = SqliteSetup(config.Sqlite3);
    if (!setup) return Fail(setup.error());
    sqlite_setup = std::move(*setup);
    std::filesystem::path path(config.Sqlite3.Path);
    std::error_code ec;
    // SQLite creates a missing file but not its directories. A bare name such as "app.db" has no
    // parent to create, and a directory that already exists is not an error.
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return Fail(Errorf("初始化数据库错误:{}", ec.message()));
    }
    connect = SqliteConnect(path);
  } else {
    return Fail(Error("未知数据库类型"));
  }
  // Zero or a negative setting gives ten connections. The project pools opened by DatabaseOf take
  // the same size.
  std::size_t size = config.MaxOpenConns > 0 ? static_cast<std::size_t>(config.MaxOpenConns) : 10;
  auto impl =
      std::make_unique<Impl>(kind, blocking, size, factory, std::move(connect),
                             std::chrono::seconds(std::max(config.MaxLifetime, 0)), config.Debug);
  impl->sqlite_setup = std::move(sqlite_setup);
  // This limit and the two project settings below replace the values in Impl only when positive;
  // zero or less keeps the defaults there.
  if (config.MaxLimit > 0) impl->max_limit = config.MaxLimit;
  // Only SQLite gets the project map. For the other kinds the pointer stays null, and DatabaseOf
  // answers with the main database for every project.
  if (kind == DBKind::kSqlite) {
    impl->projects = std::make_unique<Impl::Projects>();
    impl->projects->base = config.Sqlite3.Path;
    if (config.Sqlite3.ProjectPools > 0) {
      impl->projects->cap = static_cast<std::size_t>(config.Sqlite3.ProjectPools);
    }
    if (config.Sqlite3.ProjectIdle > 0) {
      impl->projects->idle = std::chrono::seconds(config.Sqlite3.ProjectIdle);
    }
  }
  try {
    // Taken and dropped at once, to report a failure to connect as an initialisation error, apart
    // from a failure of the query below. All settings on impl are in place by this point.
    Impl::Lease lease(*impl, kLeaseTimeoutMs);
  } catch (const std::exception& e) {
    return Fail(Errorf("初始化数据库错误:{}", ToFailure(e).message));
  }
  auto ping = impl->Attempt(Ctx(), [&](Impl::Conn& c) { return Impl::ExecOnce(c, "SELECT 1"); });
  if (!ping) {
    // Handing impl to a temporary client makes its destructor run Close, so the sessions already
    // opened are shut in order. The error text is held by ping and is still valid afterwards.
    Client closing(std::move(impl));
    return Fail(Errorf("数据库ping错误:{}", ping.error().message));
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// May be called repeatedly, and the destructor calls it again; once the main database is marked
// closed it returns at once.
void Client::Close() {
  if (!impl_ || impl_->closed) return;
  if (impl_->projects) {
    std::vector<std::shared_ptr<Impl>> open;
    {
      std::lock_guard lock(impl_->projects->mu);
      // Set under the same lock that DatabaseOf takes, so no project pool can be opened after the
      // map has been emptied.
      impl_->projects->closed = true;
      // The pools are moved out so that the lock is not held while CloseSessions waits. An
      // operation still running keeps its pool alive through its own pointer.
      for (auto& [project, entry] : impl_->projects->open) open.push_back(std::move(entry.db));
      impl_->projects->open.clear();
    }
    // Each call starts its own waiting period, so with several busy projects the waits add up.
    for (auto& db : open) db->CloseSessions();
  }
  impl_->CloseSessions();
}

// Cut down to whole seconds, the same precision that Coerce keeps when it reads a time from text.
Timestamp Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Must run before the filter reaches SqlBuilder. Now() is read once, so both ends of a relative
// range are measured from the same instant. A time that cannot be expanded is only logged, and the
// query goes on.
QueryOption WithTimes(const Ctx& ctx, QueryOption option) {
  ExpandRelativeTimes(option.filter, Now(),
                      [&](const Error& e) { log::Error(ctx, "时间周期转数字失败:{}", e.Text()); });
  return option;
}

// Context, project and row are taken by value because a coroutine keeps such parameters in its
// frame across suspension. The table is only borrowed, so the caller must keep it alive until the
// task is done; this holds for the other operations as well.
Client::Task<std::int64_t> Client::Save(Ctx ctx, std::string project, const TableDesc& table,
                                        Row row) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->dialect, project, table, true);
  auto stmt = builder.Insert(row, Now());
  // Building before OnPool means that a row the builder rejects never occupies a pool thread.
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool(
      [&impl, &ctx, &project, &table, &stmt]() -> Result<std::int64_t> {
        return impl.Run<std::int64_t>(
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
    return impl.Run<std::optional<Row>>(
        ctx, project, table, Recovery::kSingle,
        [&](Impl::Conn& s) -> std::optional<Row> {
          auto rows = impl.Query(s, *stmt, &table);
          // No match is a success with an empty optional, so callers must test the value as well
          // as the error.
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
  // A page larger than the cap is cut to it (the count, when asked for, still tells how many
  // rows match); a listing without a limit is not paged.
  if (option.limit && *option.limit > impl_->max_limit) option.limit = impl_->max_limit;
  SqlBuilder builder(impl_->dialect, project, table, destination == Destination::kRecord);
  auto listing = impl_->listings.List(builder, option);
  if (!listing) co_return Fail(DbError(listing.error()));
  // These refer into listing, which stays in the coroutine frame until the pool work is done.
  // Either statement may be absent, depending on what the option asks for.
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
    return impl.Run<FindResult>(
        ctx, project, table, Recovery::kList,
        [&](Impl::Conn& s) {
          // Both statements run on the same connection, the count first. A part that was not asked
          // for keeps its default value in the result.
          FindResult out;
          if (count) out.count = impl.CountOf(s, *count);
          if (select) out.rows = impl.Query(s, *select, &table, expected);
          return out;
        },
        FindResult{});
  });
}

namespace {

// Shared by Count and FindCount. Deducing Impl spares this free function from naming the client's
// nested type. It takes references throughout, which works because both callers await it directly
// and keep the arguments in their own frames.
template <class Impl>
auto CountTask(Impl& impl, const Ctx& ctx, const std::string& project, const TableDesc& table,
               const QueryOption& option, Recovery recovery)
    -> boost::asio::awaitable<Result<std::int64_t>> {
  SqlBuilder builder(impl.dialect, project, table, true);
  auto stmt = builder.CountFilter(option.filter);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl.Trace(ctx, *stmt);
  co_return co_await impl.OnPool([&]() -> Result<std::int64_t> {
    // The template keyword is needed because impl has a dependent type; without it the < would be
    // parsed as a comparison.
    return impl.template Run<std::int64_t>(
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

// Differs from Count only in the recovery mode, kNone instead of kList, so Run treats a failed
// statement differently for the two.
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
  // Empty SQL means that the row leaves nothing to set; the answer is 0 rows and the database is
  // not touched.
  if (stmt->sql.empty()) co_return 0;
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.Run<std::int64_t>(
        ctx, project, table, Recovery::kSingle, [&](Impl::Conn& s) { return impl.Exec(s, *stmt); },
        0);
  });
}

// Updates the row with the given id, or inserts the new one. A row {"name": "a"} carries no id of
// its own and is inserted without a lookup; {"id": "7", "name": "a"} is looked up by the id
// argument, then updated if found and inserted if not.
Client::Task<std::int64_t> Client::ReplaceByID(Ctx ctx, std::string project, const TableDesc& table,
                                               std::string id, Row row) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  SqlBuilder builder(impl_->dialect, project, table, true);
  const Column* pk = table.PrimaryKey();
  const Value* own_id = FindValue(row, pk ? pk->name : "id");
  // A missing, null or empty-text id all count as none. An id of another type, such as a number,
  // counts as present.
  bool own_id_empty =
      !own_id || IsNull(*own_id) ||
      (std::holds_alternative<std::string>(*own_id) && std::get<std::string>(*own_id).empty());
  // All three statements are prepared up front, because the choice between them falls only on the
  // pool thread. A failure to build any one fails the call, even if that statement would not have
  // been used.
  auto insert = builder.Insert(row, Now());
  if (!insert) co_return Fail(DbError(insert.error()));
  auto exists = builder.FindByID(id);
  if (!exists) co_return Fail(DbError(exists.error()));
  auto update = builder.UpdateByID(id, row, false);
  if (!update) co_return Fail(DbError(update.error()));
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.Run<std::int64_t>(
        ctx, project, table, Recovery::kSingle,
        [&](Impl::Conn& s) -> std::int64_t {
          // The existence test (not the update's count, which MySQL reports as 0 for a row left
          // unchanged) decides between update and insert.
          if (own_id_empty || impl.Query(s, *exists, nullptr).empty()) return impl.Exec(s, *insert);
          // The row exists but there is nothing to change, so the call succeeds with 0.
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
  // As in UpdateByID, a row with nothing to set ends here with 0 rows and no query.
  if (stmt->sql.empty()) co_return 0;
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.Run<std::int64_t>(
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
  // A project or table not created yet holds no such row: not found, as for an update.
  auto r = co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.Run<std::int64_t>(
        ctx, project, table, Recovery::kSingle, [&](Impl::Conn& s) { return impl.Exec(s, *stmt); },
        0);
  });
  // The number of deleted rows is dropped; the caller learns only whether the statement succeeded.
  // The error is passed on unwrapped because Run has already given it its final form.
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Client::Task<std::int64_t> Client::DeleteFilter(Ctx ctx, std::string project,
                                                const TableDesc& table, QueryOption option) {
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  // Relative times have to be resolved before the next step, since the builder turns the filter's
  // values into the statement that decides which rows go.
  option = WithTimes(ctx, std::move(option));
  SqlBuilder builder(impl_->dialect, project, table, true);
  auto stmt = builder.DeleteFilter(option.filter);
  if (!stmt) co_return Fail(DbError(stmt.error()));
  impl_->Trace(ctx, *stmt);
  Impl& impl = *impl_;
  co_return co_await impl_->OnPool([&]() -> Result<std::int64_t> {
    return impl.Run<std::int64_t>(
        ctx, project, table, Recovery::kNone, [&](Impl::Conn& s) { return impl.Exec(s, *stmt); },
        0);
  });
}

}  // namespace zolvex::store
