/*
 * Runs Retry on a local io_context with attempts whose outcome is scripted, and checks RetryDelay
 * separately as plain arithmetic. Each Retry test spawns the coroutine with use_future, runs the
 * context until it has no work, and only then reads the future. What varies is the thing that ends
 * the loop: a success, the attempt bound, or the cancelled Ctx.
 */
#include "common/retry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace zolvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RetryTest, StopsAtSuccessAtTheAttemptBoundOrWhenTheCtxEnds) {
  struct Case {
    const char* name;
    std::size_t bound;     // RetryPolicy::attempts
    int succeed_at;        // the attempt that succeeds (-1: none)
    bool cancelled;        // the Ctx is cancelled before the first attempt
    std::size_t attempts;  // attempts made
    bool ok;
  };
  // The last case has no bound and no successful attempt, so only the cancelled Ctx can end it;
  // even so one attempt is made.
  for (const Case& c : {Case{"first success ends it", 5, 0, false, 1, true},
                        Case{"success after failures", 5, 2, false, 3, true},
                        Case{"bound reached", 3, -1, false, 3, false},
                        Case{"a done Ctx makes one attempt", 0, -1, true, 1, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ctx, cancel] = Ctx().WithCancel();
    if (c.cancelled) cancel.Cancel();
    std::size_t made = 0;
    auto attempt = [&](std::size_t n) -> asio::awaitable<Result<int>> {
      ++made;
      // n counts from zero: with succeed_at 2 the attempts are n = 0, 1 and 2, so `made` ends at
      // 3.
      if (static_cast<int>(n) == c.succeed_at) co_return static_cast<int>(n);
      co_return Fail(Error("failed"));
    };
    auto ok = [](const Result<int>& r) { return r.has_value(); };
    auto done = asio::co_spawn(io, Retry(ctx, RetryPolicy{.attempts = c.bound}, attempt, ok),
                               asio::use_future);
    io.run();
    EXPECT_EQ(done.get().has_value(), c.ok);
    EXPECT_EQ(made, c.attempts);
  }
}

TEST(RetryTest, DelaysDoubleUpToTheirCap) {
  RetryPolicy policy{.initial_delay = 100ms, .max_delay = 350ms};
  std::vector<std::chrono::milliseconds> delays;
  for (std::size_t i = 0; i < 4; ++i) delays.push_back(RetryDelay(policy, i));
  // The third pause would be 400 ms and is cut to 350; from then on the delay equals the cap and
  // the doubling loop stops.
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 350ms, 350ms}));
  // With both delays zero the cap is zero too, so the loop body is not entered however many pauses
  // came before.
  EXPECT_EQ(RetryDelay(RetryPolicy{}, 3), 0ms);
}

// An unbounded retry with a long pause ends as soon as its Ctx is cancelled.
TEST(RetryTest, APauseEndsWithTheCtx) {
  asio::io_context io;
  auto [ctx, cancel] = Ctx().WithCancel();
  auto attempt = [](std::size_t) -> asio::awaitable<Result<int>> { co_return Fail(Error("no")); };
  auto ok = [](const Result<int>& r) { return r.has_value(); };
  auto done = asio::co_spawn(
      io, Retry(ctx, RetryPolicy{.initial_delay = 60s, .max_delay = 60s}, attempt, ok),
      asio::use_future);
  // The context runs on a second thread so that this one can cancel in the middle of the pause.
  std::thread runner([&io] { io.run(); });
  std::this_thread::sleep_for(20ms);
  cancel.Cancel();
  // run() returns only when the coroutine has ended, so a pause that ignored the Ctx would hold
  // the join for a minute or more.
  runner.join();
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace zolvex
