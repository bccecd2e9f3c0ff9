// Store client vs the same statements written directly with SOCI, per database:
//   Save        one insert per iteration
//   FindFilter  "$in" of 100 ids, a page of 100 rows with sort and count
// The baseline ("direct_soci") prepares each statement once and executes it again with new values,
// as a careful hand-written user would; for FindFilter it binds the 100 ids, runs the count and the
// page and reads every value of every row once, in one hand-off to the blocking pool.
// "direct_soci_rows" does the same but keeps the page as typed records and hands them back to the
// awaiting coroutine, as a hand-written listing must. All sides run each iteration from a coroutine
// on the runtime with the statements on the blocking pool, as the service does; the store side
// also copies the option first (a decoded request owns its option).
// SQLite always runs (temp file); PostgreSQL and MySQL run when the test-server variables are set.
// Times are wall-clock per operation; the CPU column is this process's CPU over all its threads
// (for SQLite that includes the database's work), steadier than wall time on a busy machine.
//
//   eval "$(scripts/test-servers.sh env)"
//   build-store-rel/bench/store_bench --benchmark_min_time=1 --benchmark_repetitions=3 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "common/runtime.h"
#include "store/listing_cache.h"
#include "store/local_time.h"
#include "store/project_file.h"
#include "store/sql_builder.h"
#include "store/store.h"

namespace zolvex::store {
namespace {

using nlohmann::json;

const TableDesc& BenchTable() {
  static const TableDesc table{
      "bench_items",
      {{.name = "id", .size = 30, .primary_key = true},
       {.name = "name"},
       {.name = "status"},
       {.name = "device", .nullable = true, .optional = true},
       {.name = "n", .type = ColumnType::kInt, .nullable = true, .optional = true},
       {.name = "time", .type = ColumnType::kTime}},
      {{.columns = {"id"}, .unique = true}, {.name = "idx_time", .columns = {"time"}}}};
  return table;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Target {
  config::DBConfig config;
  std::string backend;  // SOCI backend name
  std::string connect;  // SOCI connection string
};

std::optional<Target> TargetFor(const std::string& kind) {
  Target t;
  t.config.DBType = kind;
  t.config.MaxOpenConns = 4;
  if (kind == "sqlite3") {
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("zolvex_bench_" + std::to_string(getpid())) / "bench.db")
                                        .string();
    t.config.Sqlite3.Path = path;
    t.backend = "sqlite3";
    t.connect = "db=" + path + " timeout=30";
    return t;
  }
  if (kind == "postgres") {
    if (Env("ZOLVEX_TEST_PG_HOST").empty()) return std::nullopt;
    auto& c = t.config.Postgres;
    c.Host = Env("ZOLVEX_TEST_PG_HOST");
    c.Port = std::atoi(Env("ZOLVEX_TEST_PG_PORT").c_str());
    c.User = Env("ZOLVEX_TEST_PG_USER");
    c.Password = Env("ZOLVEX_TEST_PG_PASSWORD");
    c.DBName = Env("ZOLVEX_TEST_PG_DB");
    t.backend = "postgresql";
    t.connect = fmt::format("host={} port={} user={} dbname={} password={}", c.Host, c.Port, c.User,
                            c.DBName, c.Password);
    return t;
  }
  if (Env("ZOLVEX_TEST_MYSQL_HOST").empty()) return std::nullopt;
  auto& c = t.config.MySQL;
  c.Host = Env("ZOLVEX_TEST_MYSQL_HOST");
  c.Port = std::atoi(Env("ZOLVEX_TEST_MYSQL_PORT").c_str());
  c.User = Env("ZOLVEX_TEST_MYSQL_USER");
  c.Password = Env("ZOLVEX_TEST_MYSQL_PASSWORD");
  c.DBName = Env("ZOLVEX_TEST_MYSQL_DB");
  t.backend = "mysql";
  t.connect = fmt::format("host={} port={} user={} password={} db={} charset=utf8mb4", c.Host,
                          c.Port, c.User, c.Password, c.DBName);
  return t;
}

// One store client and one direct SOCI session per database, shared by the benchmarks.
struct Fixture {
  Runtime runtime{1};
  BlockingPool blocking{4};
  std::unique_ptr<Client> client;
  std::unique_ptr<soci::session> direct;
  DBKind kind = DBKind::kSqlite;
  std::string project = "bench_" + std::to_string(getpid());
  std::atomic<long> next{0};

  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.Executor(), std::move(task), boost::asio::use_future)
        .get();
  }
};

Fixture* Get(const std::string& kind) {
  static std::map<std::string, std::unique_ptr<Fixture>> fixtures;
  auto it = fixtures.find(kind);
  if (it != fixtures.end()) return it->second.get();
  auto target = TargetFor(kind);
  if (!target) return nullptr;
  auto f = std::make_unique<Fixture>();
  f->runtime.Start();
  auto client = Client::NewDB(target->config, f->blocking);
  if (!client) return nullptr;
  f->client = std::move(*client);
  f->kind = f->client->Kind();
  std::string connect = target->connect;
  if (f->kind == DBKind::kSqlite) {
    // The store keeps a project other than "default" in a file of its own; direct statements go
    // to that file, in the store's journal mode (kept in the file; both sides use SQLite's
    // default durability, FULL, as the store does unless configured).
    auto file = ProjectDatabaseFile(target->config.Sqlite3.Path, f->project);
    if (!file) return nullptr;
    // (SOCI declares the SQLite API inside namespace sqlite_api.)
    sqlite_api::sqlite3* db = nullptr;
    bool wal = sqlite_api::sqlite3_open(file->c_str(), &db) == SQLITE_OK &&
               sqlite_api::sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) ==
                   SQLITE_OK;
    sqlite_api::sqlite3_close(db);
    if (!wal) return nullptr;
    connect = "db=" + file->string() + " timeout=30";
  }
  f->direct = std::make_unique<soci::session>(target->backend, connect);
  return (fixtures[kind] = std::move(f)).get();
}

std::string Id(long i) { return fmt::format("r{:010d}", i); }
std::string Name(long i) { return fmt::format("name {}", i); }
const char* Status(long i) { return i % 3 == 0 ? "on" : "off"; }
constexpr const char* kDevice = R"({"ip":"10.0.0.1"})";
Timestamp Time(long i) { return Timestamp(std::chrono::seconds(1700000000 + i)); }

Row MakeRow(long i) {
  return Row{{"id", Id(i)},
             {"name", Name(i)},
             {"status", std::string(Status(i))},
             {"device", std::string(kDevice)},
             {"n", static_cast<std::int64_t>(i)},
             {"time", Time(i)}};
}

// The baseline: what a careful hand-written SOCI user writes for the same statements. Each is
// prepared once on the session and executed again with new values bound to the same variables.
struct DirectInsert {
  std::string id, name, status, device, time;
  long long n = 0;
  soci::statement st;

  DirectInsert(soci::session& s, const std::string& sql) : st(s) {
    st.exchange(soci::use(id));
    st.exchange(soci::use(name));
    st.exchange(soci::use(status));
    st.exchange(soci::use(device));
    st.exchange(soci::use(n));
    st.exchange(soci::use(time));
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
  }

  void Run(long i) {
    id = Id(i);
    name = Name(i);
    status = Status(i);
    device = kDevice;
    n = i;
    time = FormatLocal(Time(i));
    st.execute(true);
  }
};

struct DirectQuery {
  std::vector<std::string> ids;
  soci::row r;
  soci::statement st;

  DirectQuery(soci::session& s, const Statement& stmt) : ids(stmt.params.size()), st(s) {
    st.exchange(soci::into(r));
    for (auto& id : ids) st.exchange(soci::use(id));
    st.alloc();
    st.prepare(stmt.sql);
    st.define_and_bind();
  }

  // Runs with `values` bound and reads every value of every row once, as any caller must.
  long Run(const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = values[i];
    long rows = 0;
    for (bool more = st.execute(true); more; more = st.fetch()) {
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (r.get_indicator(i) == soci::i_null) continue;
        switch (r.get_properties(i).get_data_type()) {
          case soci::dt_string:
            benchmark::DoNotOptimize(r.get<std::string>(i));
            break;
          case soci::dt_date:
            benchmark::DoNotOptimize(r.get<std::tm>(i));
            break;
          case soci::dt_integer:
            benchmark::DoNotOptimize(r.get<int>(i));
            break;
          case soci::dt_long_long:
            benchmark::DoNotOptimize(r.get<long long>(i));
            break;
          default:
            break;
        }
      }
      ++rows;
    }
    return rows;
  }
};

// A record as a hand-written listing returns it: typed fields, read by position.
struct Item {
  std::string id, name, status;
  std::optional<std::string> device;
  std::optional<long long> n;
  std::tm time{};
};

long long Integer(const soci::row& r, std::size_t i) {
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_integer:
      return r.get<int>(i);
    case soci::dt_long_long:
      return r.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return static_cast<long long>(r.get<unsigned long long>(i));
    case soci::dt_double:
      return static_cast<long long>(r.get<double>(i));
    default:
      return 0;
  }
}

// Runs `query` (the listing's SELECT *: id, name, status, device, n, time) with `values` bound and
// reads its rows into records handed back to the caller.
std::vector<Item> Collect(DirectQuery& query, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < query.ids.size(); ++i) query.ids[i] = values[i];
  std::vector<Item> items;
  items.reserve(100);
  const soci::row& r = query.r;
  for (bool more = query.st.execute(true); more; more = query.st.fetch()) {
    Item& item = items.emplace_back();
    item.id = r.get<std::string>(0);
    item.name = r.get<std::string>(1);
    item.status = r.get<std::string>(2);
    if (r.get_indicator(3) != soci::i_null) item.device = r.get<std::string>(3);
    if (r.get_indicator(4) != soci::i_null) item.n = Integer(r, 4);
    if (r.get_properties(5).get_data_type() == soci::dt_date) item.time = r.get<std::tm>(5);
  }
  return items;
}

// Runs the timed loop on the runtime, as the service's handlers run: each iteration is awaited
// from a coroutine, and its statements run on the blocking pool (for the store inside the client,
// for the baseline by one Offload around the hand-written statements). `step` returns false to
// stop with an error already reported.
template <class Step>
void Loop(Fixture& f, benchmark::State& state, Step step) {
  auto loop = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      if (!co_await step()) co_return;
    }
  };
  f.Await(loop());
  state.SetItemsProcessed(state.iterations());
}

const char* const kKinds[] = {"sqlite3", "postgres", "mysql"};

void BM_Save(benchmark::State& state, bool direct) {
  Fixture* f = Get(kKinds[state.range(0)]);
  if (!f) return state.SkipWithError("database not configured");
  // Make sure the table exists before timing.
  static std::atomic<long> warm_up{1000000000};
  (void)f->Await(f->client->Save(Ctx(), f->project, BenchTable(), MakeRow(warm_up++)));
  Dialect dialect(f->kind);
  SqlBuilder builder(dialect, f->project, BenchTable(), true);
  DirectInsert insert(*f->direct, builder.Insert(MakeRow(0), Timestamp{})->sql);
  Loop(*f, state, [&]() -> boost::asio::awaitable<bool> {
    long i = f->next++;
    if (direct) {
      auto run = [&] { insert.Run(i); };
      co_await Offload(f->blocking, std::move(run));
      co_return true;
    }
    Row row = MakeRow(i);
    auto r = co_await f->client->Save(Ctx(), f->project, BenchTable(), std::move(row));
    if (!r) state.SkipWithError(r.error().Text().c_str());
    co_return r.has_value();
  });
}

// kDirect reads every value of every row once and drops it (the least any caller does);
// kDirectRows also keeps the rows as records and hands them back to the awaiting coroutine (what a
// hand-written listing does; the store hands back its generic rows the same way).
enum class Side { kStore, kDirect, kDirectRows };

void BM_FindFilter(benchmark::State& state, Side side) {
  Fixture* f = Get(kKinds[state.range(0)]);
  if (!f) return state.SkipWithError("database not configured");
  while (f->next < 1000) {
    (void)f->Await(f->client->Save(Ctx(), f->project, BenchTable(), MakeRow(f->next++)));
  }
  json ids = json::array();
  std::vector<std::string> id_values;
  for (int i = 0; i < 100; ++i) {
    id_values.push_back(Id(i * 7));
    ids.push_back(id_values.back());
  }
  json option_json = {{"filter", {{"id", {{"$in", ids}}}}},
                      {"sort", {{"time", -1}}},
                      {"limit", 100},
                      {"skip", 0},
                      {"withCount", true}};
  QueryOption option = *QueryOption::FromJson(option_json);
  Dialect dialect(f->kind);
  SqlBuilder builder(dialect, f->project, BenchTable(), true);
  DirectQuery count(*f->direct, *builder.CountMatching(option, true));
  DirectQuery select(*f->direct, *builder.Select(option));
  Loop(*f, state, [&]() -> boost::asio::awaitable<bool> {
    if (side == Side::kDirect) {
      long rows = 0;
      auto run = [&] {
        count.Run(id_values);
        rows = select.Run(id_values);
      };
      co_await Offload(f->blocking, std::move(run));
      if (rows != 100) state.SkipWithError("unexpected result");
      co_return rows == 100;
    }
    if (side == Side::kDirectRows) {
      auto run = [&] {
        count.Run(id_values);
        return Collect(select, id_values);
      };
      std::vector<Item> items = co_await Offload(f->blocking, std::move(run));
      if (items.size() != 100) state.SkipWithError("unexpected result");
      co_return items.size() == 100;
    }
    QueryOption request = option;  // each call owns its option, as a decoded request does
    auto r = co_await f->client->FindFilter(Ctx(), f->project, BenchTable(), std::move(request));
    if (!r || r->rows.size() != 100) state.SkipWithError("unexpected result");
    co_return r && r->rows.size() == 100;
  });
}

// Where the store's own time goes, without a database: copying the option and turning it into the
// listing's two statements (PostgreSQL dialect), built from scratch ("built") or rebuilt from the
// shape the client keeps ("cached", what FindFilter does after the first call of a shape).
void BM_ListingSql(benchmark::State& state, bool cached) {
  json ids = json::array();
  for (int i = 0; i < 100; ++i) ids.push_back(Id(i * 7));
  json option_json = {{"filter", {{"id", {{"$in", ids}}}}},
                      {"sort", {{"time", -1}}},
                      {"limit", 100},
                      {"skip", 0},
                      {"withCount", true}};
  QueryOption option = *QueryOption::FromJson(option_json);
  Dialect dialect(DBKind::kPostgres);
  ListingCache cache(16, 1 << 20);
  for (auto _ : state) {
    QueryOption request = option;
    SqlBuilder builder(dialect, "bench", BenchTable(), true);
    if (cached) {
      benchmark::DoNotOptimize(cache.List(builder, request));
    } else {
      benchmark::DoNotOptimize(builder.List(request));
    }
  }
}
BENCHMARK_CAPTURE(BM_ListingSql, built, false);
BENCHMARK_CAPTURE(BM_ListingSql, cached, true);

BENCHMARK_CAPTURE(BM_Save, store, false)->DenseRange(0, 2)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Save, direct_soci, true)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_FindFilter, store, Side::kStore)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_FindFilter, direct_soci, Side::kDirect)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_FindFilter, direct_soci_rows, Side::kDirectRows)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace zolvex::store

BENCHMARK_MAIN();
