/*
 * Runs three coroutines, a, b and c, against one AsyncMutex on a single-threaded io_context and
 * compares the order in which they log a name or an error. Take does the locking and logging; the
 * table varies only the Ctx of b and whether the loop cancels it once queued. A fourth taker then
 * checks that the mutex was left free.
 */
#include "common/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

namespace zolvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes the mutex under `ctx`, notes who got it (or its error) and holds it for `hold`.
asio::awaitable<void> Take(AsyncMutex& mutex, Ctx ctx, std::string name,
                           std::vector<std::string>& log, std::chrono::milliseconds hold) {
  auto guard = co_await mutex.Lock(std::move(ctx));
  if (!guard) {
    log.push_back(name + ": " + guard.error().Text());
    co_return;
  }
  // Logged before the hold, so the log shows the order of acquisition. The guard lives in this
  // frame and unlocks when the coroutine ends, after the timer.
  log.push_back(name);
  asio::steady_timer timer(co_await asio::this_coro::executor, hold);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutexTest, WaitersTakeTurnsAndAnEndedCtxLeavesTheQueue) {
  struct Case {
    const char* name;
    // The second of three waiters: cancelled while waiting, past its deadline, or fine.
    std::function<Ctx(CancelHandle&)> second;
    bool cancel_second;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"all wait", [](CancelHandle&) { return Ctx(); }, false, {"a", "b", "c"}},
      {"cancelled while waiting",
       [](CancelHandle& cancel) {
         auto [ctx, handle] = Ctx().WithCancel();
         cancel = handle;
         return ctx;
       },
       true,
       {"a", "b: context canceled", "c"}},
      {"deadline passes while waiting",
       [](CancelHandle&) { return Ctx().WithTimeout(5ms); },
       false,
       {"a", "b: context deadline exceeded", "c"}},
      {"already cancelled",
       [](CancelHandle&) {
         auto [ctx, handle] = Ctx().WithCancel();
         handle.Cancel();
         return ctx;
       },
       false,
       {"a", "b: context canceled", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> log;
    CancelHandle cancel;
    Ctx second = c.second(cancel);
    // Spawn order sets arrival order. The 30ms hold of a outlasts the 5ms deadline of b, so b's
    // error is logged before c's turn.
    asio::co_spawn(io, Take(mutex, Ctx(), "a", log, 30ms), asio::detached);
    asio::co_spawn(io, Take(mutex, second, "b", log, 1ms), asio::detached);
    asio::co_spawn(io, Take(mutex, Ctx(), "c", log, 1ms), asio::detached);
    // poll() runs what is ready without waiting for a's timer, so b is already queued when it is
    // cancelled below.
    io.poll();
    if (c.cancel_second) cancel.Cancel();
    io.run();
    EXPECT_EQ(log, c.order);
    // Free again: a new taker gets it at once.
    std::vector<std::string> after;
    asio::co_spawn(io, Take(mutex, Ctx(), "d", after, 0ms), asio::detached);
    // The first run() left the context stopped when its work ran out; without restart() the next
    // run() would return at once.
    io.restart();
    io.run();
    EXPECT_EQ(after, std::vector<std::string>{"d"});
  }
}

}  // namespace
}  // namespace zolvex
