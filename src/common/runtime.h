#pragma once

// Runtime: the io_context every socket, timer and business coroutine runs on, driven by N threads.
// Nothing blocks on it. BlockingPool: the threads for blocking libraries (SQL, hiredis, JavaScript,
// libcurl, files); `co_await Offload(pool, fn)` runs fn there and resumes on the caller's executor.
//
// This header pulls in Boost.Asio; include it from .cc files and *_impl.h headers only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace zolvex {

namespace asio = boost::asio;

class Runtime {
 public:
  // threads == 0 means one per CPU the process may use (UsableCpus).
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

// Runs `task` on `runtime` and blocks the calling thread until it has ended, for start-up and
// clean-up steps on the main thread (never on one of the runtime's threads). An exception that
// escaped `task` is rethrown here.
template <class T>
T BlockOn(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.Executor(), std::move(task), asio::use_future).get();
}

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
//
// GCC 12 destroys a closure temporary written inside a co_await expression twice when it owns
// captures (a copied vector or string). Name the function first and move it in:
//   auto query = [sql = std::move(sql)] { ... };
//   auto rows = co_await Offload(pool, std::move(query));
// Offload itself is not a coroutine, so `fn` travels inside the initiation arguments.
template <class F, class Fn = std::decay_t<F>>
asio::awaitable<std::invoke_result_t<Fn&>> Offload(BlockingPool& pool, F&& f) {
  using R = std::invoke_result_t<Fn&>;
  Fn fn(std::forward<F>(f));
  auto initiate = [&pool](auto handler, Fn fn) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(pool.Pool(), [handler = std::move(handler), fn = std::move(fn), executor]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(executor,
                   [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      } else {
        static_assert(std::is_default_constructible_v<R>,
                      "Offload needs a default-constructible result");
        R value{};
        try {
          value = fn();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(executor,
                   [handler = std::move(handler), error, value = std::move(value)]() mutable {
                     std::move(handler)(error, std::move(value));
                   });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
  }
}

}  // namespace zolvex
