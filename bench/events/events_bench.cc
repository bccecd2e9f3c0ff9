// Driver-event benchmark: events stored per second by DriverEvent::Handler from many concurrent
// senders on SQLite or PostgreSQL (--db), in three runs of the same binary:
//
//   baseline   the store alone: each sender saves the same event rows with DriverEventModel
//              (no table look-up, no flow trigger);
//   no flow    Handler with the project's event flows not matching the events (the trigger still
//              reads the flow list and the device record);
//   flow       Handler with one matching event flow per event (one engine run each).
//
// The platform is an in-process stand-in answering at once; the device records go through the
// real Redis test server (ZOLVEX_TEST_REDIS). Then a burst: --burst events sent at once with the
// bound of background triggers at --limit, with the engine call slowed by --engine-ms; reports the
// peak of triggers in flight and how many events were refused a trigger.
//
//   ZOLVEX_TEST_REDIS=127.0.0.1:6379 build/bench/events_bench --senders 64 --events 4000

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "events/driver_event.h"
#include "flows/event_trigger.h"
#include "platform/testing/fake_platform.h"
#include "redis/client.h"
#include "store/store.h"

namespace zolvex::events::bench {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::testing::FakeAnswer;
using platform::testing::FakePlatform;
using Clock = std::chrono::steady_clock;

// The fake answers from one thread at a time; the benchmark calls it from many. Only the calls
// the event path makes are served; nothing is recorded.
class SharedPlatform : public FakePlatform {
 public:
  json flows = json::array();
  std::chrono::milliseconds engine_delay{0};
  std::atomic<long> runs{0};

  asio::awaitable<Result<std::string>> GetTableSchema(Ctx, std::string, std::string id,
                                                      platform::ResultSink sink) override {
    co_return Deliver(json{{"id", id}, {"name", "table"}}, sink);
  }
  asio::awaitable<Result<std::string>> GetTableData(Ctx, std::string, std::string, std::string id,
                                                    platform::ResultSink sink) override {
    co_return Deliver(json{{"id", id}, {"name", "device"}}, sink);
  }
  asio::awaitable<Result<std::int64_t>> QueryFlow(Ctx, std::string, json,
                                                  platform::ResultSink sink) override {
    std::lock_guard lock(mu_);
    auto text = Deliver(flows, sink);
    if (!text) co_return Fail(text.error());
    co_return static_cast<std::int64_t>(flows.size());
  }
  asio::awaitable<Result<std::string>> Run(Ctx, std::string, std::string, std::string,
                                           json) override {
    if (engine_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, engine_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    runs.fetch_add(1, std::memory_order_relaxed);
    co_return std::string("job");
  }

 private:
  static Result<std::string> Deliver(const json& value, const platform::ResultSink& sink) {
    std::string text = value.dump();
    if (sink) {
      if (auto done = sink(text); !done) return Fail(done.error());
    }
    return text;
  }
  std::mutex mu_;
};

json EventFlow(const std::string& id, const std::string& event) {
  return {{"id", id},
          {"settings", {{"table", {{"id", "t1"}}}, {"event", {{"id", event}}}}},
          {"publishFlow", json::array({{{"id", "n"}}})},
          {"status", "published"}};
}

struct Setup {
  Runtime& runtime;
  BlockingPool& pool;
  store::Client& store;
  redis::Client& redis;
  std::string project;
};

// One sender: takes the next event number until all are taken. Parameters, not lambda captures:
// the coroutine outlives the expression that starts it.
template <class Send>
asio::awaitable<void> Sender(std::atomic<int>* next, std::atomic<int>* failed, int events,
                             Send* send) {
  for (int i = (*next)++; i < events; i = (*next)++) {
    if (Status sent = co_await (*send)(i); !sent) ++*failed;
  }
}

// Runs `events` sends spread over `senders` coroutines; returns events per second.
template <class Send>
double Measure(Runtime& runtime, int senders, int events, Send send) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::future<void>> done;
  const auto start = Clock::now();
  for (int s = 0; s < senders; ++s) {
    done.push_back(asio::co_spawn(runtime.Executor(), Sender(&next, &failed, events, &send),
                                  asio::use_future));
  }
  for (auto& d : done) d.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "  %d sends failed\n", failed.load());
  return events / seconds;
}

struct HandlerRun {
  double per_second = 0;
  TriggerStats stats;
  long runs = 0;
};

HandlerRun RunHandler(const Setup& setup, SharedPlatform& platform, int senders, int events,
                      int limit, bool burst) {
  flows::TableDataCache records(setup.redis, setup.pool, platform);
  flows::FlowLibrary library(platform);
  flows::EventFlowTrigger trigger(library, records);
  DriverEventModel model(setup.store);
  DriverEvent business(model, platform, trigger, setup.runtime.Executor(), Ctx(),
                       EventOptions{.max_in_flight = limit});
  const long runs_before = platform.runs.load();
  auto send = [&](int i) -> asio::awaitable<Status> {
    ReportedEvent event{.table = "t1",
                        .id = fmt::format("d{}", i % 100),
                        .event_id = "alarm",
                        .time = 1714523400000 + i,
                        .data = json{{"value", i}}};
    co_return co_await business.Handler(Ctx(), setup.project, std::move(event));
  };
  HandlerRun run;
  run.per_second = Measure(setup.runtime, burst ? events : senders, events, send);
  asio::co_spawn(setup.runtime.Executor(), business.WaitIdle(), asio::use_future).get();
  run.stats = business.Stats();
  run.runs = platform.runs.load() - runs_before;
  return run;
}

int Main(int argc, char** argv) {
  CLI::App cli{"driver-event benchmark", "events_bench"};
  int senders = 64;
  int events = 4000;
  int threads = 2;
  int burst = 5000;
  int limit = 1024;
  int engine_ms = 50;
  cli.add_option("--senders", senders, "concurrent senders")->capture_default_str();
  cli.add_option("--events", events, "events per run")->capture_default_str();
  cli.add_option("--threads", threads, "io threads")->capture_default_str();
  cli.add_option("--burst", burst, "events sent at once in the burst")->capture_default_str();
  cli.add_option("--limit", limit, "bound of background triggers in the burst")
      ->capture_default_str();
  cli.add_option("--engine-ms", engine_ms, "engine call time in the burst")->capture_default_str();
  std::string db_type = "sqlite";
  cli.add_option("--db", db_type,
                 "database: sqlite (a temporary file) or postgres (the test server named by "
                 "ZOLVEX_TEST_PG_HOST, _PORT, _USER, _PASSWORD, _DB; project schema bench_<pid>)")
      ->check(CLI::IsMember({"sqlite", "postgres"}))
      ->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  const char* redis_addr = std::getenv("ZOLVEX_TEST_REDIS");
  if (redis_addr == nullptr) {
    std::fprintf(stderr, "events_bench: set ZOLVEX_TEST_REDIS (scripts/test-servers.sh up)\n");
    return 2;
  }
  auto redis = redis::Client::Create({.addrs = {redis_addr}});
  if (!redis) {
    std::fprintf(stderr, "events_bench: %s\n", redis.error().Text().c_str());
    return 1;
  }
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("events_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  Runtime runtime(threads);
  runtime.Start();
  BlockingPool pool(8);
  config::DBConfig db;
  if (db_type == "postgres") {
    auto env = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value ? value : "");
    };
    db.DBType = "postgres";
    db.Postgres.Host = env("ZOLVEX_TEST_PG_HOST");
    db.Postgres.Port =
        env("ZOLVEX_TEST_PG_PORT").empty() ? 5432 : std::stoi(env("ZOLVEX_TEST_PG_PORT"));
    db.Postgres.User = env("ZOLVEX_TEST_PG_USER");
    db.Postgres.Password = env("ZOLVEX_TEST_PG_PASSWORD");
    db.Postgres.DBName = env("ZOLVEX_TEST_PG_DB");
    db.Postgres.SSLMode = "disable";
    if (db.Postgres.Host.empty()) {
      std::fprintf(stderr, "events_bench: set ZOLVEX_TEST_PG_* (scripts/test-servers.sh up)\n");
      return 2;
    }
  } else {
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir / "events.db").string();
  }
  auto store = store::Client::NewDB(db, pool);
  if (!store) {
    std::fprintf(stderr, "events_bench: %s\n", store.error().Text().c_str());
    return 1;
  }
  Setup setup{runtime, pool, **store, **redis, fmt::format("bench_{}", getpid())};

  // Baseline: the bare save of the same rows; a first round of a tenth of the events creates the
  // table and warms the connections, so that the first measured run pays for neither.
  DriverEventModel model(**store);
  auto save = [&](int i) -> asio::awaitable<Status> {
    records::DriverEvent row{.event = "alarm",
                             .table = "t1",
                             .table_data = fmt::format("d{}", i % 100),
                             .data = fmt::format("{{\"value\":{}}}", i),
                             .data_type = "object",
                             .time = std::chrono::time_point_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now())};
    co_return co_await model.Create(Ctx(), setup.project, &row);
  };
  Measure(runtime, senders, std::max(events / 10, 1), save);
  const double baseline = Measure(runtime, senders, events, save);

  SharedPlatform platform;
  platform.flows = json::array({EventFlow("other", "fire")});
  HandlerRun no_flow = RunHandler(setup, platform, senders, events, 1 << 20, false);
  platform.flows = json::array({EventFlow("match", "alarm")});
  HandlerRun flow = RunHandler(setup, platform, senders, events, 1 << 20, false);

  std::printf("events stored per second, %d senders, %d events, %d io threads (%s)\n", senders,
              events, threads, db_type == "postgres" ? "PostgreSQL" : "SQLite");
  std::printf("  %-26s %10.0f /s\n", "baseline (store only)", baseline);
  std::printf("  %-26s %10.0f /s  ratio %.2f  engine runs %ld\n", "Handler, no matching flow",
              no_flow.per_second, no_flow.per_second / baseline, no_flow.runs);
  std::printf("  %-26s %10.0f /s  ratio %.2f  engine runs %ld  peak in flight %lld\n",
              "Handler, one matching flow", flow.per_second, flow.per_second / baseline, flow.runs,
              static_cast<long long>(flow.stats.peak));

  platform.engine_delay = std::chrono::milliseconds(engine_ms);
  HandlerRun burst_run = RunHandler(setup, platform, burst, burst, limit, true);
  std::printf("burst of %d events at once, bound %d, engine %d ms\n", burst, limit, engine_ms);
  std::printf(
      "  stored %.0f /s, triggers started %lld, refused %lld, peak in flight %lld, "
      "engine runs %ld\n",
      burst_run.per_second, static_cast<long long>(burst_run.stats.started),
      static_cast<long long>(burst_run.stats.refused), static_cast<long long>(burst_run.stats.peak),
      burst_run.runs);

  if (db_type == "postgres") {
    std::printf("(PostgreSQL schema %s left behind: drop it with DROP SCHEMA ... CASCADE)\n",
                setup.project.c_str());
  }
  IgnoreError(redis->get()->Del(Ctx(), {setup.project + ":t1"}));
  runtime.Stop();
  store->get()->Close();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace zolvex::events::bench

int main(int argc, char** argv) { return zolvex::events::bench::Main(argc, argv); }
