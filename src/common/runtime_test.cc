/*
 * Checks that work handed to the blocking pool runs there and that its value or exception comes
 * back to the awaiting coroutine on the runtime. The fixture starts a two-thread runtime beside a
 * two-thread pool, and Run spawns a coroutine on the runtime while the test thread waits for its
 * future. The last two tests use a Runtime alone, for its start, stop and default size.
 */
#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/cpus.h"

namespace zolvex {
namespace {

using namespace std::chrono_literals;

class OffloadTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.Start(); }

  // Runs the coroutine on the runtime and waits (bounded) for its value.
  template <class T>
  T Run(asio::awaitable<T> coroutine) {
    auto future = asio::co_spawn(runtime_.Executor(), std::move(coroutine), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      runtime_.Stop();
    }
    return future.get();
  }

  // True only on a thread that is inside the context's run(), so it tells the runtime's threads
  // from the pool's and from the test's own.
  bool OnRuntime() { return runtime_.Executor().running_in_this_thread(); }
  bool OnPool() { return pool_.Pool().get_executor().running_in_this_thread(); }

  Runtime runtime_{2};
  // Declared after runtime_ and so destroyed first: its destructor waits for queued functions, and
  // each of them posts its completion to the runtime's executor.
  BlockingPool pool_{2};
};

TEST_F(OffloadTest, ReturnsTheValueAndResumesOnTheCallersExecutor) {
  struct Seen {
    // Each default is the opposite of what the test expects, so a step that did not run fails its
    // check.
    bool fn_on_pool = false;
    bool fn_on_runtime = true;
    bool resumed_on_runtime = false;
    int value = 0;
  };
  // The lambda is called on the spot and its closure is a temporary that lives until Run returns.
  // The coroutine reaches its captures through that closure, so Run has to block until the
  // coroutine has ended.
  auto seen = Run([this]() -> asio::awaitable<Seen> {
    Seen s;
    // Capturing s by reference works because the coroutine frame that holds it stays suspended
    // until the function has returned.
    s.value = co_await Offload(pool_, [&] {
      s.fn_on_pool = OnPool();
      s.fn_on_runtime = OnRuntime();
      return 42;
    });
    s.resumed_on_runtime = OnRuntime();
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.fn_on_pool);
  EXPECT_FALSE(seen.fn_on_runtime);
  EXPECT_TRUE(seen.resumed_on_runtime);
}

TEST_F(OffloadTest, RunsVoidFunctions) {
  std::atomic<int> calls{0};
  bool resumed_on_runtime = Run([&]() -> asio::awaitable<bool> {
    co_await Offload(pool_, [&] { ++calls; });
    co_return OnRuntime();
  }());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(resumed_on_runtime);
}

TEST_F(OffloadTest, CarriesMoveOnlyResults) {
  auto value = Run([&]() -> asio::awaitable<int> {
    // A unique_ptr cannot be copied, so this compiles only while Offload moves the result at every
    // step from the pool to the coroutine.
    auto owned = co_await Offload(pool_, [] { return std::make_unique<int>(7); });
    co_return *owned;
  }());
  EXPECT_EQ(value, 7);
}

TEST_F(OffloadTest, FunctionsOwningTheirCapturesKeepThemUntilTheyRun) {
  auto total = Run([&]() -> asio::awaitable<std::size_t> {
    std::vector<std::string> names{"alpha", "beta", "gamma"};
    // Copies the names, since the second closure below moves the original vector out.
    auto count = [names] { return names.size(); };
    std::size_t sum = co_await Offload(pool_, std::move(count));
    auto count_more = [names = std::move(names), extra = std::string(64, 'x')] {
      return names.size() + extra.size();
    };
    sum += co_await Offload(pool_, std::move(count_more));
    co_return sum;
  }());
  // Three names from the first closure, then three names plus the 64 characters of `extra` from
  // the second: 70 in all.
  EXPECT_EQ(total, 3u + 3u + 64u);
}

TEST_F(OffloadTest, RethrowsInTheAwaitingCoroutine) {
  auto caught = Run([&]() -> asio::awaitable<std::string> {
    std::string text;
    try {
      // The int return type takes Offload's value branch, while the lambda at the second call
      // returns void and takes the other one.
      co_await Offload(pool_, []() -> int { throw std::runtime_error("sql failed"); });
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    try {
      co_await Offload(pool_, [] { throw std::runtime_error("file failed"); });
    } catch (const std::runtime_error& e) {
      // The suffix shows that the handler runs on the runtime, although the exception was thrown
      // on a pool thread.
      text += std::string(",") + e.what() + (OnRuntime() ? ",on runtime" : "");
    }
    co_return text;
  }());
  EXPECT_EQ(caught, "sql failed,file failed,on runtime");
}

TEST_F(OffloadTest, ManyConcurrentOffloadsEachGetTheirOwnValue) {
  constexpr int kCount = 200;
  std::vector<std::future<int>> futures;
  for (int i = 0; i < kCount; ++i) {
    // The lambda itself is passed, not the result of calling it: co_spawn then keeps the closure
    // alive with the coroutine, which outlasts this loop iteration.
    futures.push_back(asio::co_spawn(
        runtime_.Executor(),
        [this, i]() -> asio::awaitable<int> {
          auto task = [i] { return i; };
          co_return co_await Offload(pool_, std::move(task));
        },
        asio::use_future));
  }
  for (int i = 0; i < kCount; ++i) {
    // ASSERT leaves the test here, so get() below cannot block on a value that is not ready.
    ASSERT_EQ(futures[i].wait_for(60s), std::future_status::ready);
    EXPECT_EQ(futures[i].get(), i);
  }
}

TEST(RuntimeTest, StartAndStopAreIdempotent) {
  Runtime runtime(1);
  EXPECT_EQ(runtime.Threads(), 1u);
  runtime.Start();
  // The second call finds started_ set and returns, so no second set of threads is added.
  runtime.Start();
  std::promise<bool> ran;
  asio::post(runtime.Executor(),
             [&] { ran.set_value(runtime.Executor().running_in_this_thread()); });
  // The task may already have run by now; the promise keeps the value for a future taken later.
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  runtime.Stop();
  runtime.Stop();
}

TEST(RuntimeTest, DefaultsToOneThreadPerUsableCpu) {
  Runtime runtime;
  // A request of 0 threads is resolved in the constructor, so the count is known without Start.
  EXPECT_EQ(runtime.Threads(), UsableCpus());
}

}  // namespace
}  // namespace zolvex
