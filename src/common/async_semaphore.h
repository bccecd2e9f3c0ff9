#pragma once

// A counting semaphore for coroutines: Acquire suspends the awaiting coroutine (no thread waits)
// until one of `count` permits is free, and resumes it on its own executor. Waiters get permits in
// arrival order. Bounds work that is started in the background in any number (device runs of
// batches, say).
//
// A waiter whose Ctx ends leaves the queue and gets the Ctx's error (ErrCanceled,
// ErrDeadlineExceeded); a Ctx already done fails at once.
//
// Thread-safe. The semaphore must outlive every Permit and every waiter. This header pulls in
// Boost.Asio.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "common/ctx.h"
#include "common/ctx_error.h"
#include "common/error.h"
#include "common/oneshot.h"

namespace zolvex {

class AsyncSemaphore {
 public:
  // Returns its permit when destroyed.
  class Permit {
   public:
    explicit Permit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
    Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (semaphore_ != nullptr) semaphore_->Release();
    }

   private:
    AsyncSemaphore* semaphore_;
  };

  // `count` of 0 counts as 1.
  explicit AsyncSemaphore(std::size_t count) : free_(count == 0 ? 1 : count) {}

  // A permit, or the error of `ctx` when it ends first.
  boost::asio::awaitable<Result<Permit>> Acquire(Ctx ctx) {
    if (auto error = CtxError(ctx)) co_return Fail(std::move(*error));
    auto waiter = std::make_shared<OneShot<bool>>();
    {
      std::lock_guard lock(mu_);
      if (free_ > 0) {
        --free_;
        co_return Permit(this);
      }
      waiters_.push_back(waiter);
    }
    // Release hands a permit over by setting the slot; a slot whose wait has ended refuses it, so
    // no permit goes to a waiter that has gone.
    auto granted = co_await waiter->Wait(std::move(ctx));
    if (granted) co_return Permit(this);
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it != waiters_.end()) waiters_.erase(it);
    }
    co_return Fail(std::move(granted.error()));
  }

  // Permits free now (for tests and gauges).
  std::size_t Free() {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  // Hands the permit to the first waiter still waiting, or returns it.
  void Release() {
    for (;;) {
      std::shared_ptr<OneShot<bool>> next;
      {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) {
          ++free_;
          return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
      }
      if (next->Set(true)) return;
    }
  }

  std::mutex mu_;
  std::size_t free_;
  std::deque<std::shared_ptr<OneShot<bool>>> waiters_;
};

}  // namespace zolvex
