/*
 * Drives OneShot through the ways a wait can end: a value, a deadline, a cancellation or a refused
 * second wait. Except in the last test, the io_context runs only when the test calls poll or run,
 * so the test decides whether a Set or Cancel comes before the waiter starts or after it has
 * suspended. Spawn starts a waiter and returns a future, whose Outcome holds the result and
 * whether the waiter resumed on its io_context. The last test replaces this fixed order with real
 * threads.
 */
#include "common/oneshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/runtime.h"

namespace zolvex {
namespace {

using namespace std::chrono_literals;

template <class T>
struct Outcome {
  Result<T> result;
  bool resumed_on_executor;
};

// The arguments are taken by value because the coroutine's frame outlives the call in Spawn;
// references to its parameters would dangle.
template <class T>
asio::awaitable<Outcome<T>> WaitOn(OneShot<T> slot, Ctx ctx, asio::io_context::executor_type ex) {
  auto result = co_await slot.Wait(std::move(ctx));
  // running_in_this_thread is true only while this thread is inside that io_context's run or poll,
  // so a resumption inside Set on another thread would give false.
  co_return Outcome<T>{std::move(result), ex.running_in_this_thread()};
}

template <class T>
std::future<Outcome<T>> Spawn(asio::io_context& io, OneShot<T> slot, Ctx ctx) {
  return asio::co_spawn(io, WaitOn(std::move(slot), std::move(ctx), io.get_executor()),
                        asio::use_future);
}

bool Ready(const std::future<Outcome<int>>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

TEST(OneShotTest, ValueSetBeforeTheWaitIsReturnedAndLaterSetsAreRefused) {
  asio::io_context io;
  OneShot<int> slot;
  EXPECT_TRUE(slot.Set(7));
  EXPECT_FALSE(slot.Set(8));
  auto future = Spawn(io, slot, Ctx());
  io.run();
  auto outcome = future.get();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, 7);
  EXPECT_FALSE(slot.Set(9));
}

TEST(OneShotTest, SetFromAnotherThreadResumesTheWaiterOnItsOwnExecutor) {
  asio::io_context io;
  OneShot<int> slot;
  auto future = Spawn(io, slot, Ctx().WithTimeout(1h));
  io.poll();  // the waiter is now suspended
  ASSERT_FALSE(Ready(future));
  bool accepted = false;
  std::thread setter([&] { accepted = slot.Set(42); });
  setter.join();
  EXPECT_TRUE(accepted);
  // Nothing ran inside Set: the waiter resumes only when its executor runs.
  EXPECT_FALSE(Ready(future));
  // Returns promptly because resuming the waiter drops its one-hour timer; a pending timer would
  // keep run busy for the full hour.
  io.run();
  auto outcome = future.get();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, 42);
  EXPECT_TRUE(outcome.resumed_on_executor);
  EXPECT_FALSE(slot.Set(43));
}

struct EndCase {
  const char* name;
  Ctx ctx;
  CancelHandle cancel;  // used when cancel_while_waiting
  bool cancel_while_waiting;
  // Held by reference, so it must name an error that outlives the table.
  const Error& expected;
};

// Cancellation takes precedence when the deadline has passed as well, and cancelling a parent ends
// a wait on its child.
TEST(OneShotTest, WaitEndsWithItsContext) {
  auto cancelled = [] {
    auto [ctx, cancel] = Ctx().WithCancel();
    cancel.Cancel();
    return ctx;
  };
  auto past = Ctx::Clock::now() - 1s;
  auto [live, cancel_live] = Ctx().WithCancel();
  auto [parent, cancel_parent] = Ctx().WithCancel();
  const std::vector<EndCase> cases = {
      {"deadline passes while waiting", Ctx().WithTimeout(5ms), {}, false, ErrDeadlineExceeded()},
      {"deadline passed before", Ctx().WithDeadline(past), {}, false, ErrDeadlineExceeded()},
      {"cancelled while waiting", live.WithTimeout(1h), cancel_live, true, ErrCanceled()},
      {"cancelled before", cancelled(), {}, false, ErrCanceled()},
      {"cancelled and past its deadline", cancelled().WithDeadline(past), {}, false, ErrCanceled()},
      {"parent cancelled while waiting", parent.WithCancel().first, cancel_parent, true,
       ErrCanceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    OneShot<int> slot;
    auto future = Spawn(io, slot, c.ctx);
    // With a context that has already ended the wait finishes here, and the later run has nothing
    // left to do.
    io.poll();
    if (c.cancel_while_waiting) {
      EXPECT_FALSE(Ready(future));
      std::thread canceller([&] { c.cancel.Cancel(); });
      canceller.join();
    }
    io.run();
    auto outcome = future.get();
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.result.error().Is(c.expected)) << outcome.result.error().Text();
    EXPECT_EQ(outcome.result.error().Text(), c.expected.Text());
    EXPECT_TRUE(outcome.resumed_on_executor);
    // A late value is dropped.
    EXPECT_FALSE(slot.Set(1));
  }
}

// The wait looks for a stored value before it checks the context, so the 5 arrives although the
// context was cancelled before the wait began.
TEST(OneShotTest, ValueThatCameFirstWinsOverAnEndedContext) {
  asio::io_context io;
  OneShot<int> slot;
  ASSERT_TRUE(slot.Set(5));
  auto [ctx, cancel] = Ctx().WithCancel();
  cancel.Cancel();
  auto future = Spawn(io, slot, ctx);
  io.run();
  auto outcome = future.get();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, 5);
}

// The second waiter finds the slot already awaited and fails during poll; the first must still
// receive its value.
TEST(OneShotTest, SecondWaitFails) {
  asio::io_context io;
  OneShot<int> slot;
  auto first = Spawn(io, slot, Ctx());
  auto second = Spawn(io, slot, Ctx());
  io.poll();
  ASSERT_TRUE(Ready(second));
  EXPECT_FALSE(second.get().result);
  slot.Set(1);
  io.run();
  EXPECT_EQ(first.get().result.value_or(0), 1);
}

// A unique_ptr cannot be copied, so this compiles only while the value is moved all the way from
// Set to the waiter. The -1 marks a failed wait.
TEST(OneShotTest, CarriesMoveOnlyValues) {
  asio::io_context io;
  OneShot<std::unique_ptr<int>> slot;
  auto future = asio::co_spawn(
      io,
      [slot]() -> asio::awaitable<int> {
        auto value = co_await slot.Wait(Ctx());
        co_return value ? **value : -1;
      },
      asio::use_future);
  io.poll();
  slot.Set(std::make_unique<int>(3));
  io.run();
  EXPECT_EQ(future.get(), 3);
}

// Many waiters on a multi-threaded runtime, answered from other threads in random order, some
// cancelled: each gets its own value or its own cancellation.
TEST(OneShotTest, ManyConcurrentWaitersEachGetTheirOwnOutcome) {
  constexpr int kWaiters = 2000;
  Runtime runtime(2);
  runtime.Start();
  // Each element is default-constructed and so has its own slot; filling the vector with copies of
  // one OneShot would make them share it.
  std::vector<OneShot<int>> slots(kWaiters);
  std::vector<CancelHandle> cancels;
  std::vector<std::future<Outcome<int>>> futures;
  for (int i = 0; i < kWaiters; ++i) {
    auto [ctx, cancel] = Ctx().WithCancel();
    cancels.push_back(cancel);
    futures.push_back(Spawn(runtime.Context(), slots[i], ctx.WithTimeout(1h)));
  }
  std::vector<int> order(kWaiters);
  for (int i = 0; i < kWaiters; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<std::thread> setters;
  constexpr int kSetters = 4;
  for (int t = 0; t < kSetters; ++t) {
    setters.emplace_back([&, t] {
      // Strides of four give each position to exactly one thread: t = 1 takes order[1], order[5],
      // order[9] and so on. A value may arrive before its waiter has started.
      for (int k = t; k < kWaiters; k += kSetters) {
        int i = order[k];
        if (i % 10 == 0) {
          cancels[i].Cancel();
        } else {
          slots[i].Set(i * 3);
        }
      }
    });
  }
  for (auto& setter : setters) setter.join();
  for (int i = 0; i < kWaiters; ++i) {
    // The bound turns a lost resumption into a test failure instead of a hang.
    ASSERT_EQ(futures[i].wait_for(60s), std::future_status::ready) << i;
    auto outcome = futures[i].get();
    EXPECT_TRUE(outcome.resumed_on_executor);
    if (i % 10 == 0) {
      ASSERT_FALSE(outcome.result) << i;
      EXPECT_TRUE(outcome.result.error().Is(ErrCanceled()));
    } else {
      ASSERT_TRUE(outcome.result) << i << " " << outcome.result.error().Text();
      EXPECT_EQ(*outcome.result, i * 3);
    }
  }
  runtime.Stop();
}

}  // namespace
}  // namespace zolvex
