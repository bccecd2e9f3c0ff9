#pragma once

// A mutex for coroutines: Lock suspends the awaiting coroutine (no thread waits) until the mutex
// is free, and resumes it on its own executor. Waiters get the mutex in arrival order. Used where
// one piece of remote work (a token fetch, opening a connection) must be done once for many
// concurrent callers, who wait and then find its result.
//
// Thread-safe. This header pulls in Boost.Asio.

// clang-format off
#include <utility>  // before Boost.Asio 1.74's awaitable.hpp, which uses std::exchange unincluded
// clang-format on

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zolvex::platform {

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

  boost::asio::awaitable<Guard> Lock() {
    auto executor = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    // Named before the co_await: GCC 12 destroys an owning closure temporary written inside a
    // co_await expression twice.
    auto initiate = [this, executor](auto handler) {
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [shared, executor] {
        boost::asio::post(executor, [shared] { std::move (*shared)(); });
      };
      std::unique_lock lock(mu_);
      if (!locked_) {  // unlocked between the first look and now
        locked_ = true;
        lock.unlock();
        resume();
        return;
      }
      waiters_.push_back(std::move(resume));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(initiate), boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Hands the mutex to the first waiter, or frees it.
  void Unlock() {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace zolvex::platform
