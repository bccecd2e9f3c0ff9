#pragma once

// A mutex for coroutines: Lock suspends the awaiting coroutine (no thread waits) until the mutex
// is free, and resumes it on its own executor. Waiters get the mutex in arrival order. Used where
// one piece of remote work (a token fetch, opening a connection) must be done once for many
// concurrent callers, who wait and then find its result.
//
// A waiter whose Ctx ends (cancelled, or past its deadline) leaves the queue and gets the Ctx's
// error (ErrCanceled, ErrDeadlineExceeded) instead of the mutex; a Ctx already done fails at once,
// even when the mutex is free.
//
// Thread-safe. The mutex must outlive every Guard and every waiter. This header pulls in
// Boost.Asio.

#include <boost/asio/awaitable.hpp>

#include "common/async_semaphore.h"
#include "common/ctx.h"
#include "common/error.h"

namespace zolvex {

// A semaphore of one permit under the names its users know.
class AsyncMutex {
 public:
  // Unlocks when destroyed (also when the holding coroutine's frame is destroyed).
  class Guard {
   public:
    explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    Guard(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

   private:
    AsyncSemaphore::Permit permit_;
  };

  // The mutex, or the error of `ctx` when it ends first.
  boost::asio::awaitable<Result<Guard>> Lock(Ctx ctx) {
    auto permit = co_await permit_.Acquire(std::move(ctx));
    if (!permit) co_return Fail(std::move(permit.error()));
    co_return Guard(std::move(*permit));
  }

 private:
  AsyncSemaphore permit_{1};
};

}  // namespace zolvex
