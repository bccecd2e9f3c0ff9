// Cron scheduler benchmark. N jobs due every second ("* * * * * *"), run for a number of seconds:
//
//   scheduler  CustomCron on a Runtime: one alarm for the nearest entry, the due entries posted to
//              the io_context when it fires.
//   timers     the baseline, in the same run: one steady timer per job, re-armed for the next whole
//              second after each run (no schedule, no skip-if-running, no entry table).
//
// For each: how late each run starts after its second (the spread across the N runs of one tick,
// percentiles over all runs, the share within 50 ms), runs per tick, and the live heap per job
// (tcmalloc's figure in optimised builds, glibc's otherwise).
//
//   build/bench/cron_bench --jobs 10000 --seconds 10 --threads 2

#include <fmt/format.h>
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "cron/custom_cron.h"

extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace zolvex::cron::bench {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;

long HeapBytes() {
  size_t bytes = 0;
  if (MallocExtension_GetNumericProperty != nullptr &&
      MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &bytes)) {
    return static_cast<long>(bytes);
  }
  return static_cast<long>(mallinfo2().uordblks);
}

// Lateness samples (microseconds after the whole second) by tick, filled from the runtime's
// threads without locks: one slot per run, claimed by an atomic counter.
class Samples {
 public:
  explicit Samples(std::size_t capacity) : slots_(capacity) {}

  void Record(SystemTime now) {
    auto second = std::chrono::floor<std::chrono::seconds>(now);
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= slots_.size()) return;
    slots_[i] = {second.time_since_epoch().count(),
                 static_cast<std::int32_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(now - second).count())};
  }
  void Close() { closed_ = std::min(next_.load(), slots_.size()); }

  struct Slot {
    std::int64_t second = 0;
    std::int32_t late_us = 0;
  };
  std::vector<Slot> Taken() const { return {slots_.begin(), slots_.begin() + closed_}; }

 private:
  std::vector<Slot> slots_;
  std::atomic<std::size_t> next_{0};
  std::size_t closed_ = 0;
};

struct Figures {
  long heap_per_job = 0;
  std::vector<Samples::Slot> samples;
};

void Report(const char* name, int jobs, const Figures& f) {
  auto samples = f.samples;
  if (samples.empty()) {
    fmt::print("{}: no runs\n", name);
    return;
  }
  // Ticks: skip the first and last second, which the run only partly covers.
  std::int64_t first = samples.front().second, last = samples.front().second;
  for (const auto& s : samples) {
    first = std::min(first, s.second);
    last = std::max(last, s.second);
  }
  std::vector<std::int32_t> late;
  std::vector<std::int32_t> spreads;
  std::vector<std::int32_t> tick_max;
  std::size_t ticks = 0, runs = 0;
  for (std::int64_t second = first + 1; second < last; ++second) {
    std::int32_t lo = INT32_MAX, hi = 0;
    std::size_t n = 0;
    for (const auto& s : samples) {
      if (s.second != second) continue;
      late.push_back(s.late_us);
      lo = std::min(lo, s.late_us);
      hi = std::max(hi, s.late_us);
      ++n;
    }
    if (n == 0) continue;
    ++ticks;
    runs += n;
    spreads.push_back(hi - lo);
    tick_max.push_back(hi);
  }
  if (late.empty()) {
    fmt::print("{}: no whole ticks\n", name);
    return;
  }
  std::sort(late.begin(), late.end());
  std::sort(spreads.begin(), spreads.end());
  auto pct = [&](double p) {
    return late[static_cast<std::size_t>(p * (late.size() - 1))] / 1000.0;
  };
  double within = static_cast<double>(std::count_if(late.begin(), late.end(),
                                                    [](std::int32_t us) { return us <= 50'000; })) /
                  late.size();
  fmt::print(
      "{:<10} ticks {:>3}  runs/tick {:>8.1f} of {}  late ms: min {:.2f} p50 {:.2f} p99 {:.2f} max "
      "{:.2f}  spread per tick ms: median {:.2f} max {:.2f}  within 50 ms {:.2f}%  heap/job {} B\n",
      name, ticks, static_cast<double>(runs) / ticks, jobs, late.front() / 1000.0, pct(0.5),
      pct(0.99), late.back() / 1000.0, spreads[spreads.size() / 2] / 1000.0,
      spreads.back() / 1000.0, within * 100, f.heap_per_job);
  std::fflush(stdout);
}

void SleepUntilSecondStart() {
  auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 100ms);
}

Figures RunScheduler(int jobs, int seconds, std::size_t threads) {
  Runtime runtime(threads);
  runtime.Start();
  Samples samples(static_cast<std::size_t>(jobs) * (seconds + 2));
  Figures figures;
  {
    long before = HeapBytes();
    CustomCron cron(runtime.Context(), Ctx());
    for (int i = 0; i < jobs; ++i) {
      auto id = cron.AddFunc("* * * * * *",
                             [&samples] { samples.Record(std::chrono::system_clock::now()); });
      if (!id) throw std::runtime_error(id.error().Text());
    }
    figures.heap_per_job = (HeapBytes() - before) / jobs;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    cron.Stop();
  }
  runtime.Stop();
  samples.Close();
  figures.samples = samples.Taken();
  return figures;
}

// One timer per job, re-armed for the next whole second of the system clock.
struct TimerJob {
  TimerJob(asio::io_context& io, Samples& s) : timer(io), samples(s) {}

  void Arm() {
    auto now = std::chrono::system_clock::now();
    auto next = std::chrono::floor<std::chrono::seconds>(now) + 1s;
    timer.expires_after(next - now);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      samples.Record(std::chrono::system_clock::now());
      Arm();
    });
  }

  asio::steady_timer timer;
  Samples& samples;
};

Figures RunTimers(int jobs, int seconds, std::size_t threads) {
  Runtime runtime(threads);
  Samples samples(static_cast<std::size_t>(jobs) * (seconds + 2));
  Figures figures;
  long before = HeapBytes();
  std::vector<std::unique_ptr<TimerJob>> timers;
  timers.reserve(jobs);
  for (int i = 0; i < jobs; ++i) {
    timers.push_back(std::make_unique<TimerJob>(runtime.Context(), samples));
    timers.back()->Arm();
  }
  figures.heap_per_job = (HeapBytes() - before) / jobs;
  runtime.Start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  runtime.Stop();
  samples.Close();
  figures.samples = samples.Taken();
  return figures;
}

}  // namespace
}  // namespace zolvex::cron::bench

int main(int argc, char** argv) {
  using namespace zolvex::cron::bench;
  int jobs = 10000;
  int seconds = 10;
  std::size_t threads = 2;
  int rounds = 1;
  CLI::App cli{"Cron scheduler: N jobs every second, against one steady timer per job"};
  cli.add_option("--jobs", jobs, "jobs due every second")->capture_default_str();
  cli.add_option("--seconds", seconds, "length of each run")->capture_default_str();
  cli.add_option("--threads", threads, "threads of the runtime")->capture_default_str();
  cli.add_option("--rounds", rounds, "alternating rounds of both")->capture_default_str();
  CLI11_PARSE(cli, argc, argv);
  fmt::print("{} jobs every second, {} s per run, {} threads\n", jobs, seconds, threads);
  std::fflush(stdout);
  for (int round = 0; round < rounds; ++round) {
    SleepUntilSecondStart();
    Report("scheduler", jobs, RunScheduler(jobs, seconds, threads));
    SleepUntilSecondStart();
    Report("timers", jobs, RunTimers(jobs, seconds, threads));
  }
  return 0;
}
