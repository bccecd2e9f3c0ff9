// Store client vs the same statements written directly with SOCI, per database:
//   Save      one insert per iteration
//   FindFilter  "$in" of 100 ids, a page of 100 rows with sort and count
// SQLite always runs (temp file); PostgreSQL and MySQL run when the test-server variables are set.
//
//   eval "$(scripts/test-servers.sh env)"; build-x/bench/store_bench --benchmark_min_time=2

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

#include "common/runtime.h"
#include "store/local_time.h"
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
  f->direct = std::make_unique<soci::session>(target->backend, target->connect);
  return (fixtures[kind] = std::move(f)).get();
}

Row MakeRow(long i) {
  return Row{{"id", fmt::format("r{:010d}", i)},
             {"name", fmt::format("name {}", i)},
             {"status", std::string(i % 3 == 0 ? "on" : "off")},
             {"device", std::string(R"({"ip":"10.0.0.1"})")},
             {"n", static_cast<std::int64_t>(i)},
             {"time", Timestamp(std::chrono::seconds(1700000000 + i))}};
}

// Runs a built statement with SOCI directly: the baseline the store's overhead is measured on.
void DirectExec(soci::session& s, const Statement& st, bool query) {
  std::vector<std::string> texts(st.params.size());
  std::vector<long long> ints(st.params.size());
  soci::statement stmt(s);
  soci::row r;
  if (query) stmt.exchange(soci::into(r));
  for (std::size_t i = 0; i < st.params.size(); ++i) {
    const Value& v = st.params[i];
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      ints[i] = *n;
      stmt.exchange(soci::use(ints[i]));
    } else if (const auto* t = std::get_if<Timestamp>(&v)) {
      texts[i] = FormatLocal(*t);
      stmt.exchange(soci::use(texts[i]));
    } else {
      texts[i] = std::get<std::string>(v);
      stmt.exchange(soci::use(texts[i]));
    }
  }
  stmt.alloc();
  stmt.prepare(st.sql);
  stmt.define_and_bind();
  long rows = 0;
  for (bool more = stmt.execute(true); query && more; more = stmt.fetch()) {
    // Read every value once, as any caller of a query must.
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
  benchmark::DoNotOptimize(rows);
}

const char* const kKinds[] = {"sqlite3", "postgres", "mysql"};

void BM_Save(benchmark::State& state, bool direct) {
  Fixture* f = Get(kKinds[state.range(0)]);
  if (!f) return state.SkipWithError("database not configured");
  Dialect dialect(f->kind);
  SqlBuilder builder(dialect, f->project, BenchTable(), true);
  // Make sure the table exists before timing.
  static std::atomic<long> warm_up{1000000000};
  (void)f->Await(f->client->Save(Ctx(), f->project, BenchTable(), MakeRow(warm_up++)));
  for (auto _ : state) {
    Row row = MakeRow(f->next++);
    if (direct) {
      DirectExec(*f->direct, *builder.Insert(row, Timestamp{}), false);
    } else {
      auto r = f->Await(f->client->Save(Ctx(), f->project, BenchTable(), std::move(row)));
      if (!r) return state.SkipWithError(r.error().Text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindFilter(benchmark::State& state, bool direct) {
  Fixture* f = Get(kKinds[state.range(0)]);
  if (!f) return state.SkipWithError("database not configured");
  while (f->next < 1000) {
    (void)f->Await(f->client->Save(Ctx(), f->project, BenchTable(), MakeRow(f->next++)));
  }
  json ids = json::array();
  for (int i = 0; i < 100; ++i) ids.push_back(fmt::format("r{:010d}", i * 7));
  json option_json = {{"filter", {{"id", {{"$in", ids}}}}},
                      {"sort", {{"time", -1}}},
                      {"limit", 100},
                      {"skip", 0},
                      {"withCount", true}};
  QueryOption option = *QueryOption::FromJson(option_json);
  Dialect dialect(f->kind);
  SqlBuilder builder(dialect, f->project, BenchTable(), true);
  Statement count = *builder.CountMatching(option, true);
  Statement select = *builder.Select(option);
  for (auto _ : state) {
    if (direct) {
      DirectExec(*f->direct, count, true);
      DirectExec(*f->direct, select, true);
    } else {
      auto r = f->Await(f->client->FindFilter(Ctx(), f->project, BenchTable(), option));
      if (!r || r->rows.size() != 100) return state.SkipWithError("unexpected result");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Save, store, false)->DenseRange(0, 2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, direct_soci, true)->DenseRange(0, 2)->UseRealTime();
BENCHMARK_CAPTURE(BM_FindFilter, store, false)->DenseRange(0, 2)->UseRealTime();
BENCHMARK_CAPTURE(BM_FindFilter, direct_soci, true)->DenseRange(0, 2)->UseRealTime();

}  // namespace
}  // namespace zolvex::store

BENCHMARK_MAIN();
