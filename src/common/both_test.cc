/*
 * Drives Both on a single-threaded io_context, with the outcome collected through a future. One
 * test makes the first coroutine depend on a value the second one sets, so it can finish only if
 * both are in progress together. The other lets the first throw while the second still has turns
 * to take, and expects the exception in the future and the second's write done once run() returns.
 */
#include "common/both.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <string>

namespace zolvex {
namespace {

namespace asio = boost::asio;

// `first` cannot end before `second` has run: run one after the other, the pair would never end.
asio::awaitable<int> WaitFor(OneShot<int> slot) {
  auto got = co_await slot.Wait(Ctx());
  co_return *got + 1;
}

asio::awaitable<std::string> Hand(OneShot<int> slot, int value) {
  slot.Set(value);
  co_return "handed";
}

asio::awaitable<int> Throw() {
  throw std::runtime_error("first failed");
  // Never reached, but it makes this function a coroutine: the exception is thrown when Both
  // awaits it, not when Throw() is called.
  co_return 0;
}

// Ends after a few turns of the executor, writing into the caller's frame.
asio::awaitable<int> SlowWrite(int& into) {
  // Each post gives the executor back for a turn, so this is still under way when the first
  // coroutine has thrown.
  for (int i = 0; i < 5; ++i) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  into = 42;
  co_return 1;
}

TEST(BothTest, RunsTheTwoAtOnceAndReturnsBothResults) {
  asio::io_context io;
  OneShot<int> slot;
  auto future = asio::co_spawn(
      io,
      [slot]() -> asio::awaitable<std::pair<int, std::string>> {
        auto first = WaitFor(slot);
        auto second = Hand(slot, 6);
        co_return co_await Both(std::move(first), std::move(second));
      },
      asio::use_future);
  io.run();
  auto [a, b] = future.get();
  // Hand sets 6 and WaitFor adds 1.
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, "handed");
}

TEST(BothTest, AnExceptionOfTheFirstWaitsForTheSecondBeforeItIsRethrown) {
  asio::io_context io;
  int written = 0;
  auto future = asio::co_spawn(
      io,
      [&written]() -> asio::awaitable<int> {
        auto first = Throw();
        auto second = SlowWrite(written);
        auto both = co_await Both(std::move(first), std::move(second));
        co_return both.first;
      },
      asio::use_future);
  io.run();
  EXPECT_THROW(future.get(), std::runtime_error);
  EXPECT_EQ(written, 42);
}

}  // namespace
}  // namespace zolvex
