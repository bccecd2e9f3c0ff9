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

// clang-format off
#include <utility>  // before Boost.Asio 1.74's awaitable.hpp, which uses std::exchange unincluded
// clang-format on

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "common/ctx.h"
#include "common/ctx_error.h"
#include "common/error.h"
#include "common/oneshot.h"

namespace zolvex {

class AsyncMutex {
 public:
  // Unlocks when destroyed (also when the holding coroutine's frame is destroyed).
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->Unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  // The mutex, or the error of `ctx` when it ends first.
  boost::asio::awaitable<Result<Guard>> Lock(Ctx ctx) {
    if (auto error = CtxError(ctx)) co_return Fail(std::move(*error));
    auto waiter = std::make_shared<OneShot<bool>>();
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(waiter);
    }
    // Unlock hands the mutex over by setting the slot; a slot whose wait has ended refuses it, so
    // the mutex is never handed to a waiter that has gone.
    auto granted = co_await waiter->Wait(std::move(ctx));
    if (granted) co_return Guard(this);
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it != waiters_.end()) waiters_.erase(it);
    }
    co_return Fail(std::move(granted.error()));
  }

 private:
  // Hands the mutex to the first waiter still waiting, or frees it.
  void Unlock() {
    for (;;) {
      std::shared_ptr<OneShot<bool>> next;
      {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) {
          locked_ = false;
          return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
      }
      if (next->Set(true)) return;
    }
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<OneShot<bool>>> waiters_;
};

}  // namespace zolvex
