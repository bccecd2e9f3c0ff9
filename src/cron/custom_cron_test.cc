/*
 * Drives CustomCron through a clock that moves by hand, so a fixture test decides the exact second
 * at which entries come due and then polls the io_context on its own thread to run them. A gated
 * coroutine job stays suspended across clock steps, which makes overlap, removal and stopping
 * observable. The fixture pins the zone to UTC and starts at 00:00:05, and the expected times
 * follow from that. The last test uses real time instead, with jobs running on a runtime's thread.
 */
#include "cron/custom_cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "common/oneshot.h"
#include "common/runtime.h"
#include "cron/manual_clock.h"
#include "cron/zone_for_test.h"

namespace zolvex::cron {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::At;

// A coroutine job that holds each run open until the test lets it finish.
struct GatedJob {
  explicit GatedJob(asio::io_context& io) : gate(io, asio::steady_timer::time_point::max()) {}

  Job MakeJob() {
    // The coroutine reaches `this` through the lambda object, so both that object and the GatedJob
    // must outlive a suspended run.
    return [this](Ctx ctx) -> asio::awaitable<void> {
      ++started;
      last_module = std::string(ctx.Value("module"));
      boost::system::error_code ec;
      // The timer does not expire by itself. Release ends the wait with an error, which lands in
      // `ec` instead of being thrown, so `finished` is still counted.
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      ++finished;
    };
  }
  // Ends only the waits already pending: a run that starts later waits again and needs its own
  // Release.
  void Release() { gate.cancel(); }

  asio::steady_timer gate;
  int started = 0;
  int finished = 0;
  std::string last_module;
};

class CustomCronTest : public ::testing::Test {
 protected:
  CustomCronTest() : zone_("UTC"), clock_(At("2026-01-01T00:00:05Z")) {}

  // Runs everything that is ready, as the io_context's threads would.
  void Drain() {
    // poll leaves the io_context stopped once it runs out of work; without restart, a later poll
    // would return at once.
    io_.restart();
    io_.poll();
  }
  void Advance(TimePoint::duration by) {
    clock_.Advance(by);
    // Moving the clock only posts the due calls; they run here.
    Drain();
  }

  testing::ScopedZone zone_;
  ManualClock clock_;
  asio::io_context io_;
  // Declared last and so destroyed first, while the clock and the io_context it was given still
  // exist.
  CustomCron cron_{io_, Ctx().With("module", "test"), clock_};
};

TEST_F(CustomCronTest, FiresAtEachFireTimeAndOnceForAllMissedOnes) {
  int runs = 0;
  auto id = cron_.AddFunc("*/10 * * * * *", [&] { ++runs; });
  ASSERT_TRUE(id);
  EXPECT_EQ(FormatRfc3339(*cron_.NextRun(*id)), "2026-01-01T00:00:10Z");
  Advance(4s);
  EXPECT_EQ(runs, 0);
  Advance(1s);  // 00:00:10
  EXPECT_EQ(runs, 1);
  Advance(10s);  // 00:00:20
  EXPECT_EQ(runs, 2);
  Advance(25s);  // 00:00:45: 30 and 40 were missed
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(FormatRfc3339(*cron_.NextRun(*id)), "2026-01-01T00:00:50Z");
}

TEST_F(CustomCronTest, SkipsARunWhileThePreviousOneIsGoing) {
  GatedJob job(io_);
  ASSERT_TRUE(cron_.AddFunc("* * * * * *", job.MakeJob()));
  Advance(1s);
  EXPECT_EQ(job.started, 1);
  EXPECT_EQ(job.last_module, "test");  // the scheduler's Ctx
  Advance(1s);
  Advance(1s);
  EXPECT_EQ(job.started, 1);
  job.Release();
  Drain();
  EXPECT_EQ(job.finished, 1);
  Advance(1s);
  EXPECT_EQ(job.started, 2);
  // The second run, begun at 00:00:09, waits on the gate too and must end before the local `job`
  // is destroyed.
  job.Release();
  Drain();
}

TEST_F(CustomCronTest, EntriesFireIndependently) {
  int every_second = 0;
  int every_five = 0;
  ASSERT_TRUE(cron_.AddFunc("* * * * * *", [&] { ++every_second; }));
  ASSERT_TRUE(cron_.AddFunc("@every 5s", [&] { ++every_five; }));
  // From 00:00:05 to 00:00:15: ten whole seconds, with the interval entry due at 00:00:10 and
  // 00:00:15.
  for (int i = 0; i < 10; ++i) Advance(1s);
  EXPECT_EQ(every_second, 10);
  EXPECT_EQ(every_five, 2);
}

TEST_F(CustomCronTest, RemoveEndsFutureRunsNotTheRunningOne) {
  GatedJob job(io_);
  int other = 0;
  auto id = cron_.AddFunc("* * * * * *", job.MakeJob());
  ASSERT_TRUE(cron_.AddFunc("* * * * * *", [&] { ++other; }));
  ASSERT_TRUE(id);
  Advance(1s);
  EXPECT_EQ(job.started, 1);
  EXPECT_TRUE(cron_.Remove(*id));
  EXPECT_EQ(cron_.Size(), 1u);
  job.Release();
  Drain();
  EXPECT_EQ(job.finished, 1);
  Advance(1s);
  EXPECT_EQ(job.started, 1);
  EXPECT_EQ(other, 2);
  EXPECT_FALSE(cron_.Remove(*id));
  EXPECT_FALSE(cron_.Remove(0));
  EXPECT_FALSE(cron_.NextRun(*id));
}

TEST_F(CustomCronTest, StopCancelsRunningJobsAndReturnsOnlyOnceTheyHaveEnded) {
  GatedJob gated(io_);  // ignores its Ctx: holds Stop until released
  int runs = 0;
  int cancelled = 0;
  ASSERT_TRUE(cron_.AddFunc("* * * * * *", gated.MakeJob()));
  ASSERT_TRUE(cron_.AddFunc("* * * * * *", [&] { ++runs; }));
  ASSERT_TRUE(cron_.AddFunc("* * * * * *", [&](Ctx ctx) -> asio::awaitable<void> {
    // Nothing sets this OneShot, so the wait can end only through the cancelled Ctx.
    OneShot<bool> never;
    auto waited = co_await never.Wait(ctx);
    if (!waited) ++cancelled;
  }));
  Advance(1s);
  ASSERT_EQ(gated.started, 1);

  std::atomic<bool> stopped = false;
  // Stop blocks until the gated run ends, and that run can only finish while this thread polls, so
  // Stop needs a thread of its own.
  std::thread stopper([&] {
    cron_.Stop();
    stopped = true;
  });
  // The io_context runs on this thread, as its threads would: Stop waits for the gated run.
  auto poll_for = [&](std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!stopped && std::chrono::steady_clock::now() < until) {
      Drain();
      std::this_thread::sleep_for(1ms);
    }
  };
  poll_for(100ms);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(cancelled, 1) << "the job that watches its Ctx ended when Stop cancelled it";
  gated.Release();
  poll_for(5s);
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(gated.finished, 1);

  cron_.Stop();  // idempotent, nothing left to wait for
  Advance(5s);
  // Only the run at 00:00:06 counts, although the clock has now reached 00:00:11.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(gated.started, 1);
}

TEST_F(CustomCronTest, AJobThatThrowsKeepsItsEntry) {
  int calls = 0;
  int tasks = 0;
  ASSERT_TRUE(cron_.AddFunc("* * * * * *", [&] {
    ++calls;
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(cron_.AddFunc("* * * * * *", [&](Ctx) -> asio::awaitable<void> {
    ++tasks;
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception surfaces when the run
    // is awaited and not when the lambda is called.
    co_return;
  }));
  Advance(1s);
  Advance(1s);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(tasks, 2);
}

TEST_F(CustomCronTest, ExpressionsAreCheckedWhenAdded) {
  auto five = cron_.AddFunc("0 30 * * *", [] {});
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().Text().find("expected 6 fields"), std::string::npos);
  // "L" is refused here, while AddFuncExt accepts it below.
  EXPECT_FALSE(cron_.AddFunc("0 0 0 L * ?", [] {}));
  EXPECT_EQ(cron_.Size(), 0u);

  // A year long past: the entry exists but never fires.
  int runs = 0;
  auto past = cron_.AddFuncExt("* * * * * ? 2020", [&] { ++runs; });
  ASSERT_TRUE(past);
  EXPECT_FALSE(cron_.NextRun(*past));
  Advance(1h);
  EXPECT_EQ(runs, 0);
  auto last_day = cron_.AddFuncExt("0 30 2 L * ? 2025-2026", [] {});
  ASSERT_TRUE(last_day);
  // The clock stands at 01:00:05 on 1 January, so the next last day of a month is the 31st.
  EXPECT_EQ(FormatRfc3339(*cron_.NextRun(*last_day)), "2026-01-31T02:30:00Z");
}

TEST_F(CustomCronTest, EntryIdsAreNeverReused) {
  auto first = cron_.AddFunc("@hourly", [] {});
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0);
  EXPECT_TRUE(cron_.Remove(*first));
  auto second = cron_.AddFunc("@hourly", [] {});
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
}

// The system clock and steady timers, on a running io_context.
TEST(CustomCronSystemClockTest, FiresOnTheRealClock) {
  Runtime runtime(1);
  runtime.Start();
  std::atomic<int> runs = 0;
  {
    // The inner block destroys the scheduler while the runtime is still running, before its Stop.
    CustomCron cron(runtime.Context(), Ctx());
    ASSERT_TRUE(cron.AddFunc("* * * * * *", [&] { ++runs; }));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (runs < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  runtime.Stop();
  EXPECT_GE(runs, 2);
}

}  // namespace
}  // namespace zolvex::cron
