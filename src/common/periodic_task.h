#pragma once

// PeriodicTask: runs a function every interval on an io_context's threads, without a thread of its
// own. Runs never overlap: the next interval starts when a run has finished.
//
// The io_context must outlive the task. Destroying the task (or Stop) waits for a run in progress
// and guarantees that no run starts afterwards; so it must not be destroyed from inside `fn`.

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zolvex {

class PeriodicTask {
 public:
  // The first run comes one interval after construction. `interval` must be positive.
  PeriodicTask(boost::asio::io_context& io, std::chrono::steady_clock::duration interval,
               std::function<void()> fn);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Idempotent; thread-safe.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zolvex
