/*
 * Checks that a TaskGroup's drains return only when its coroutines are really gone, and that
 * failures and slow drains are reported. The helper coroutines differ in how they end: Parked and
 * Sleeping end on cancellation, Stubborn only when released. Each carries a FrameGone that counts
 * its frame's destruction, so a test can compare frames destroyed with tasks started. Reports
 * arrive through Record, on whichever thread makes them, and TakeReports empties the list between
 * checks.
 */
#include "common/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/oneshot.h"
#include "common/runtime.h"

namespace zolvex {
namespace {

using namespace std::chrono_literals;

std::mutex reports_mu;
std::vector<std::string> reports;

void Record(const Ctx&, std::string_view what, std::string_view text) {
  std::lock_guard lock(reports_mu);
  reports.push_back(std::string(what) + "|" + std::string(text));
}

std::vector<std::string> TakeReports() {
  std::lock_guard lock(reports_mu);
  // Returns the stored reports and leaves the list empty in one step under the lock, so a report
  // made meanwhile goes to the next call.
  return std::exchange(reports, {});
}

// Marks its flag when the frame that holds it is destroyed.
struct FrameGone {
  std::atomic<int>* ended;
  explicit FrameGone(std::atomic<int>* flag) : ended(flag) {}
  // Clears the source, so only the last holder counts. A task's argument is moved into its
  // coroutine frame, and the emptied original must not add to the total.
  FrameGone(FrameGone&& other) noexcept : ended(std::exchange(other.ended, nullptr)) {}
  ~FrameGone() {
    if (ended != nullptr) ++*ended;
  }
};

// Waits on a slot nobody fills, under `ctx`: ends only when ctx is cancelled.
asio::awaitable<Status> Parked(Ctx ctx, FrameGone gone) {
  OneShot<int> never;
  auto got = co_await never.Wait(std::move(ctx));
  if (!got) co_return Fail(std::move(got.error()));
  co_return Status{};
}

// A timer of an hour, cut short by ctx's cancellation.
asio::awaitable<void> Sleeping(Ctx ctx, FrameGone gone) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the cancel callback and with the handler it posts, either of which may still hold
  // the timer after this frame has ended.
  auto timer = std::make_shared<asio::steady_timer>(executor, 1h);
  // `stop` holds what OnCancel returned until the frame ends. The callback posts the cancel to the
  // timer's executor instead of touching the timer on the cancelling thread.
  auto stop =
      ctx.OnCancel([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  // Receives the abort error of the cancelled wait, so cancellation ends this task normally and no
  // failure is reported.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Ignores every Ctx: ends when `release` is set.
asio::awaitable<void> Stubborn(OneShot<bool> release, FrameGone gone) {
  // A Ctx of its own that nobody cancels, so closing the group has no effect on the wait.
  Ctx forever;
  (void)co_await release.Wait(forever);
}

asio::awaitable<void> Throws() {
  throw std::runtime_error("boom");
  co_return;
}

asio::awaitable<Result<int>> FailsWithResult() { co_return Fail(Error("no driver")); }

template <class T>
T RunOn(Runtime& runtime, asio::awaitable<T> task) {
  // Blocks the calling thread, so it must not be called from one of the runtime's threads.
  return asio::co_spawn(runtime.Executor(), std::move(task), asio::use_future).get();
}

class TaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSpawnReporter(Record);
    // Drops what an earlier test may have left in the global list.
    TakeReports();
    runtime_.Start();
  }
  void TearDown() override { SetSpawnReporter(nullptr); }

  // As a fixture member it outlives the groups local to the tests, whose destructors need a
  // running executor to drain.
  Runtime runtime_{2};
  Ctx root_ = Ctx().With("module", "test");
};

TEST_F(TaskGroupTest, CloseCancelsEveryTaskAndReturnsOnlyAfterTheirFramesAreGone) {
  struct Case {
    const char* name;
    bool blocking;  // CloseAndWait from this thread, else co_await Close() on the runtime
  };
  for (const Case& c : {Case{"awaitable Close", false}, Case{"blocking CloseAndWait", true}}) {
    SCOPED_TRACE(c.name);
    // Declared before the group and so destroyed after it: frames still ending in the group's
    // destructor write to this counter.
    std::atomic<int> ended{0};
    TaskGroup group("test group", runtime_.Executor(), root_);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(
          Spawn(group, group.Context(), Parked(group.Context(), FrameGone(&ended)), "parked"));
      ASSERT_TRUE(
          Spawn(group, group.Context(), Sleeping(group.Context(), FrameGone(&ended)), "sleeping"));
    }
    // Every task has started and is suspended before the close.
    std::this_thread::sleep_for(20ms);
    // Two tasks in each of 8 rounds make 16.
    EXPECT_EQ(group.Running(), 16u);
    if (c.blocking) {
      group.CloseAndWait();
    } else {
      RunOn(runtime_, group.Close());
    }
    // Read straight after the drain, without another wait: the frames must be gone by the time it
    // returns, not soon after.
    EXPECT_EQ(ended.load(), 16);
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_TRUE(group.Context().Cancelled());
    // A task cancelled by the close reports its error like any background failure.
    auto seen = TakeReports();
    // Only the 8 parked tasks return the cancellation as an error; the sleeping ones return void
    // and add no report.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& r) { return r.starts_with("parked|"); }),
              8);
  }
}

TEST_F(TaskGroupTest, AClosedGroupStartsNothing) {
  std::atomic<int> ended{0};
  TaskGroup group("test group", runtime_.Executor(), root_);
  group.CloseAndWait();
  // Calling Parked builds its frame, but the body starts only when awaited. Spawn returns false
  // before co_spawn, and destroying the unused awaitable destroys the frame, which brings `ended`
  // to 1.
  EXPECT_FALSE(Spawn(group, group.Context(), Parked(group.Context(), FrameGone(&ended)), "late"));
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(ended.load(), 1) << "the refused task's frame is destroyed unstarted";
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(TaskGroupTest, WaitAwaitsTasksWithoutCancellingThem) {
  std::atomic<int> ended{0};
  TaskGroup group("fan-out", runtime_.Executor(), root_);
  OneShot<bool> release;
  ASSERT_TRUE(Spawn(group, group.Context(), Stubborn(release, FrameGone(&ended)), "child"));
  auto waited = asio::co_spawn(runtime_.Executor(), group.Wait(), asio::use_future);
  // The timeout is the expected result: the child still holds the group open, and Wait has
  // cancelled nothing.
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(group.Context().Cancelled());
  release.Set(true);
  // Returns when the child's Leave has filled the waiter's slot. The frame is destroyed before
  // that, so `ended` needs no further wait.
  waited.get();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(group.Closed());
}

TEST_F(TaskGroupTest, ADrainNeverGivesUpAndNamesTheTasksThatIgnoreCancellation) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "CloseAndWait" : "Close");
    std::atomic<int> ended{0};
    TaskGroup group("stuck group", runtime_.Executor(), root_);
    // Short enough for several reports to fall within the 150 ms watched below.
    group.SetReportInterval(20ms);
    OneShot<bool> release;
    ASSERT_TRUE(Spawn(group, group.Context(), Stubborn(release, FrameGone(&ended)), "deaf task"));
    ASSERT_TRUE(
        Spawn(group, group.Context(), Sleeping(group.Context(), FrameGone(&ended)), "polite task"));
    std::future<void> closed;
    std::thread closer;
    if (blocking) {
      // Shared with the thread, so the promise lives until set_value has returned even if this
      // scope moves on first.
      auto done = std::make_shared<std::promise<void>>();
      closed = done->get_future();
      closer = std::thread([&group, done] {
        group.CloseAndWait();
        done->set_value();
      });
    } else {
      closed = asio::co_spawn(runtime_.Executor(), group.Close(), asio::use_future);
    }
    // Several report periods pass: the drain keeps waiting and says for what.
    EXPECT_EQ(closed.wait_for(150ms), std::future_status::timeout);
    // Only the polite task has ended, its timer cut short by the cancellation; the deaf one still
    // waits for `release`.
    EXPECT_EQ(ended.load(), 1);
    auto seen = TakeReports();
    // At 20 ms apart about seven reports fit into 150 ms; asking for two leaves room for a slow
    // machine.
    ASSERT_GE(seen.size(), 2u);
    // Even the first report names one task: it comes a full interval after the cancel, when the
    // polite task has already left the map.
    EXPECT_EQ(seen.front(), "stuck group|waiting for 1 background tasks to end: deaf task");
    release.Set(true);
    closed.get();
    if (closer.joinable()) closer.join();
    EXPECT_EQ(ended.load(), 2);
  }
}

TEST_F(TaskGroupTest, FailuresAreReportedWithWhat) {
  TaskGroup group("test group", runtime_.Executor(), root_);
  ASSERT_TRUE(Spawn(group, group.Context(), Throws(), "thrower"));
  // Names the executor explicitly, while the line above uses the group's own, so both forms of
  // Spawn are covered.
  ASSERT_TRUE(Spawn(group, runtime_.Executor(), group.Context(), FailsWithResult(), "result"));
  // Each completion reports its failure before it calls Leave, so both reports are stored once
  // Wait returns.
  RunOn(runtime_, group.Wait());
  auto seen = TakeReports();
  // Two runtime threads may finish the tasks in either order, so the reports are sorted before the
  // comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"result|no driver", "thrower|boom"}));
}

TEST_F(TaskGroupTest, TheDestructorWaitsForTasksStillRunning) {
  std::atomic<int> ended{0};
  {
    // The inner scope ends with the task still asleep, so the destructor itself has to cancel it
    // and wait.
    TaskGroup group("test group", runtime_.Executor(), root_);
    ASSERT_TRUE(Spawn(group, group.Context(), Sleeping(group.Context(), FrameGone(&ended)), "s"));
    std::this_thread::sleep_for(10ms);
  }
  // The timer is set for an hour, so a count of 1 here means that the destructor cut it short and
  // waited for the frame.
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace zolvex
