#pragma once

// Runtime: the io_context every socket, timer and business coroutine runs on, driven by N threads.
// Nothing blocks on it. BlockingPool: the threads for blocking libraries (SQL, hiredis, JavaScript,
// libcurl, files); `co_await Offload(pool, fn)` runs fn there and resumes on the caller's executor.
//
// This header pulls in Boost.Asio; include it from .cc files and *_impl.h headers only.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zolvex {

namespace asio = boost::asio;

class Runtime {
 public:
  // threads == 0 means one per hardware thread.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // Stops and joins.
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Context() { return io_; }
  asio::io_context::executor_type Executor() { return io_.get_executor(); }

  // Starts the threads (idempotent). The context keeps running until Stop, even without work.
  void Start();
  // Stops the context and joins the threads (idempotent; safe from any thread but its own).
  void Stop();
  std::size_t Threads() const { return threads_; }

 private:
  std::size_t threads_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool started_ = false;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();  // Waits for queued work.
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::thread_pool& Pool() { return pool_; }
  void Stop();

 private:
  asio::thread_pool pool_;
};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with fn's
// result. An exception thrown by fn is rethrown in the awaiting coroutine (callers that use
// third-party libraries catch it there and turn it into an Error).
template <class Fn>
auto Offload(BlockingPool& pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&pool, &fn, executor](auto handler) mutable {
    asio::post(pool.Pool(), [handler = std::move(handler), fn = std::move(fn),
                             executor]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(executor, [handler = std::move(handler), error]() mutable {
          std::move(handler)(error);
        });
      } else {
        std::optional<R> value;
        try {
          value.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(executor, [handler = std::move(handler), error,
                              value = std::move(value)]() mutable {
          std::move(handler)(error, std::move(value));
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
  } else {
    std::optional<R> value =
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(std::exception_ptr, std::optional<R>)>(
            std::move(initiate), asio::use_awaitable);
    co_return std::move(*value);
  }
}

}  // namespace zolvex
