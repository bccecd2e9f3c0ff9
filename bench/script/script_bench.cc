// Script runner benchmark. Measures, in one run:
//   - handler calls per second on a prepared script (one thread), with and without the time limit,
//     against bare engine calls (a context with the same handler, no environment, no lock);
//   - runs per second through the runner (MD5 of the text, cache lookup, call), blocking and
//     through the coroutine API (a round trip to the script's lane);
//   - preparing a script that uses no library, and one that uses all seven (cold: the first in an
//     engine; warm: later ones, which reuse the engine's compiled code), with the time per library;
//   - resident memory of N distinct prepared scripts.
//
//   script_bench [--calls N] [--scripts N] [--prepares N]

#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "script/runner.h"

namespace {

using namespace zolvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kTrivial = "function handler(x) { return x * 10; }";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

std::unique_ptr<script::Runner> MakeRunner(std::chrono::milliseconds limit, std::size_t threads) {
  auto runner = script::Runner::Create({.threads = threads, .time_limit = limit});
  if (!runner) {
    std::fprintf(stderr, "runner: %s\n", runner.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*runner);
}

// Bare engine calls: the floor under everything the runner adds.
double BareCallsPerSecond(long calls) {
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  JSStringRef text = JSStringCreateWithUTF8CString(kTrivial);
  JSEvaluateScript(ctx, text, nullptr, nullptr, 1, nullptr);
  JSStringRef name = JSStringCreateWithUTF8CString("handler");
  JSObjectRef handler = JSValueToObject(
      ctx, JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), name, nullptr), nullptr);
  double sum = 0;
  auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    JSValueRef arg = JSValueMakeNumber(ctx, static_cast<double>(i));
    JSValueRef result = JSObjectCallAsFunction(ctx, handler, nullptr, 1, &arg, nullptr);
    sum += JSValueToNumber(ctx, result, nullptr);
  }
  double rate = calls / Seconds(Clock::now() - start);
  JSStringRelease(name);
  JSStringRelease(text);
  JSGlobalContextRelease(ctx);
  return sum > 0 ? rate : 0;
}

double PreparedCallsPerSecond(script::Runner& runner, long calls) {
  auto prepared = runner.GetJsVmBlocking(Ctx(), "bench", "bench", kTrivial);
  if (!prepared) std::exit(1);
  std::vector<json> args(1);
  auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    args[0] = i;
    if (!(*prepared)->Call(Ctx(), args)) std::exit(1);
  }
  return calls / Seconds(Clock::now() - start);
}

double RunsPerSecond(script::Runner& runner, long calls) {
  std::vector<json> args(1);
  auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    args[0] = i;
    if (!runner.RunBlocking(Ctx(), "bench", kTrivial, args)) std::exit(1);
  }
  return calls / Seconds(Clock::now() - start);
}

double AsyncRunsPerSecond(script::Runner& runner, long calls) {
  Runtime runtime(1);
  runtime.Start();
  auto task = [&runner, calls]() -> asio::awaitable<bool> {
    for (long i = 0; i < calls; ++i) {
      std::string text = kTrivial;
      std::vector<json> args = {i};
      std::string project = "bench";
      auto result = co_await runner.Run(Ctx(), project, std::move(text), std::move(args));
      if (!result) co_return false;
    }
    co_return true;
  };
  auto start = Clock::now();
  bool ok = asio::co_spawn(runtime.Executor(), std::move(task), asio::use_future).get();
  double rate = calls / Seconds(Clock::now() - start);
  runtime.Stop();
  return ok ? rate : 0;
}

// Mean milliseconds to prepare `count` distinct scripts made from `body` on a fresh runner; the
// first preparation (cold) is reported apart.
struct PrepareTimes {
  double cold_ms;
  double warm_ms;
};

PrepareTimes Prepare(const std::string& body, int count) {
  auto runner = MakeRunner(5000ms, 1);
  PrepareTimes times{};
  Clock::duration warm{};
  for (int i = 0; i <= count; ++i) {
    std::string text = body + "\n// " + std::to_string(i);
    auto start = Clock::now();
    auto prepared = runner->GetJsVmBlocking(Ctx(), "bench", script::ScriptId(text), text);
    auto took = Clock::now() - start;
    if (!prepared) {
      std::fprintf(stderr, "prepare: %s\n", prepared.error().Text().c_str());
      std::exit(1);
    }
    if (i == 0) {
      times.cold_ms = Seconds(took) * 1000;
    } else {
      warm += took;
    }
  }
  times.warm_ms = count > 0 ? Seconds(warm) * 1000 / count : 0;
  return times;
}

long Flag(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atol(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = Flag(argc, argv, "--calls", 1000000);
  long scripts = Flag(argc, argv, "--scripts", 1000);
  int prepares = static_cast<int>(Flag(argc, argv, "--prepares", 20));

  std::printf("== handler calls, one thread, %ld calls\n", calls);
  double bare = BareCallsPerSecond(calls);
  auto limited = MakeRunner(5000ms, 1);
  auto unlimited = MakeRunner(0ms, 1);
  double prepared_limited = PreparedCallsPerSecond(*limited, calls);
  double prepared_unlimited = PreparedCallsPerSecond(*unlimited, calls);
  double run_limited = RunsPerSecond(*limited, calls);
  double async_limited = AsyncRunsPerSecond(*limited, calls / 10);
  std::printf("%-44s %12.0f /s  %.2fx\n", "bare engine call", bare, 1.0);
  std::printf("%-44s %12.0f /s  %.2fx\n", "prepared script, time limit 5 s", prepared_limited,
              prepared_limited / bare);
  std::printf("%-44s %12.0f /s  %.2fx\n", "prepared script, no time limit", prepared_unlimited,
              prepared_unlimited / bare);
  std::printf("%-44s %12.0f /s  %.2fx\n", "Run (MD5, cache, call), blocking", run_limited,
              run_limited / bare);
  std::printf("%-44s %12.0f /s  %.2fx\n", "Run, coroutine to the lane and back", async_limited,
              async_limited / bare);
  limited.reset();
  unlimited.reset();

  std::printf("\n== preparing (mean of %d after the first)\n", prepares);
  const std::string no_library = "function handler(x) { return x; }";
  auto none = Prepare(no_library, prepares);
  std::printf("%-44s cold %8.2f ms  warm %8.2f ms\n", "no library", none.cold_ms, none.warm_ms);
  struct Library {
    const char* name;
    const char* use;
  };
  const Library libraries[] = {
      {"lodash", "_.VERSION;"},   {"crypto-js", "CryptoJS.MD5;"},  {"moment", "moment.version;"},
      {"xml-js", "xml2js;"},      {"formulajs", "formulajs.SUM;"}, {"iconv-lite", "iconv.decode;"},
      {"buffer", "Buffer.from;"}, {"bcd", "bcd.encode;"},
  };
  std::string all;
  for (const Library& library : libraries) {
    auto times = Prepare(std::string(library.use) + no_library, prepares);
    std::printf("%-44s cold %8.2f ms  warm %8.2f ms\n", library.name, times.cold_ms, times.warm_ms);
    all += library.use;
  }
  auto every = Prepare(all + no_library, prepares);
  std::printf("%-44s cold %8.2f ms  warm %8.2f ms\n", "all libraries", every.cold_ms,
              every.warm_ms);

  std::printf("\n== resident memory of distinct prepared scripts (2 lanes)\n");
  for (bool with_libraries : {false, true}) {
    // Scripts that load every library are ten times fewer: each holds its own library objects.
    long count = with_libraries ? std::max(1L, scripts / 10) : scripts;
    auto runner = MakeRunner(5000ms, 2);
    std::vector<std::shared_ptr<script::PreparedScript>> kept;
    long before = ResidentKb();
    auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
      std::string text = (with_libraries ? all : std::string()) + "var n = " + std::to_string(i) +
                         "; function handler(x) { return x + n; }";
      auto prepared = runner->GetJsVmBlocking(Ctx(), "bench", script::ScriptId(text), text);
      if (!prepared) std::exit(1);
      kept.push_back(std::move(*prepared));
    }
    double took = Seconds(Clock::now() - start);
    long grown = ResidentKb() - before;
    std::printf("%5ld %-38s %8.1f MB  %7.1f KB each  %6.2f ms each\n", count,
                with_libraries ? "using all libraries" : "using no library", grown / 1024.0,
                static_cast<double>(grown) / count, took * 1000 / count);
  }
  return 0;
}
