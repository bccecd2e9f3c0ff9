#pragma once

// TaskGroup: the owner of a long-lived object's background coroutines. An object that starts
// background work (a batch's device runs, a flow trigger, a retry loop) owns one group, starts
// that work with Spawn(group, ...) only, and its clean-up step closes the group:
//
//   - the group's Ctx (Context()) derives from the parent Ctx given at construction; every task
//     must work under a Ctx derived from it, so that closing the group cancels the tasks;
//   - Close (awaitable) and CloseAndWait (blocking) refuse new tasks, cancel the group's Ctx and
//     return once every task has ended: its coroutine frame is gone and its completion has run.
//     There is no time limit after which a frame could outlive the owner it points to. While they
//     wait, the `what` of every task still running is reported every `report_every` (through the
//     Spawn reporter): a task that does not end on cancellation is a bug, and this names it;
//   - Wait (awaitable) waits the same way without closing or cancelling: a coroutine that fans
//     work out into a group of its own awaits its children with it.
//
// Spawn on a closed group does not start the task (its coroutine never runs) and returns false.
//
// Thread-safe. CloseAndWait blocks its thread: call it from a clean-up step or a destructor that
// does not run on an io thread. The destructor closes and waits when tasks still run (an owner
// should have closed the group in its clean-up). The executor running the tasks must keep running
// until the group has drained. This header pulls in Boost.Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/ctx.h"
#include "common/error.h"
#include "common/exception_text.h"
#include "common/spawn.h"

namespace zolvex {

class TaskGroup {
 public:
  struct State;

  // `name` names the group in the reports of a drain that waits. Tasks run on the executor given
  // to Spawn, or on `executor` for the Spawn forms without one.
  TaskGroup(std::string name, const Ctx& parent);
  TaskGroup(std::string name, boost::asio::any_io_executor executor, const Ctx& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The Ctx every task of the group derives its own from.
  const Ctx& Context() const;
  // Tasks started and not yet ended.
  std::size_t Running() const;
  bool Closed() const;
  // How often a waiting drain reports the tasks still running (default 5 s).
  void SetReportInterval(std::chrono::milliseconds every);

  // Refuses new tasks and cancels the group's Ctx; does not wait.
  void Cancel();
  // Until no task of the group runs (at once when none does).
  boost::asio::awaitable<void> Wait();
  // Cancel, then Wait.
  boost::asio::awaitable<void> Close();
  // Cancel, then block until no task runs. Not on an io thread.
  void CloseAndWait();

  // Used by Spawn: registers a task (0: the group is closed) and ends it.
  std::uint64_t Enter(std::string_view what);
  static void Leave(const std::shared_ptr<State>& state, std::uint64_t id);
  const std::shared_ptr<State>& Shared() const { return state_; }
  const std::optional<boost::asio::any_io_executor>& Executor() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts `task` on `executor` as a task of `group`: the group counts it until its coroutine has
// ended, and a failure is reported with `what` under `ctx`'s log fields as Spawn does. `ctx` names
// the task's log fields; the task itself must work under a Ctx derived from group.Context(). False,
// and the task never started, when the group is closed.
template <class Executor, class T>
bool Spawn(TaskGroup& group, const Executor& executor, Ctx ctx, boost::asio::awaitable<T> task,
           std::string_view what) {
  const std::uint64_t id = group.Enter(what);
  if (id == 0) return false;
  auto done = [state = group.Shared(), id, ctx = std::move(ctx), what = std::string(what)](
                  std::exception_ptr failure, auto&&... result) {
    if (failure) {
      ReportSpawnFailure(ctx, what, ExceptionText(failure));
    } else if constexpr (sizeof...(result) == 1) {
      if constexpr (spawn_internal::IsResult<std::decay_t<decltype(result)>...>::value) {
        const auto& outcome = (result, ...);
        if (!outcome) ReportSpawnFailure(ctx, what, outcome.error().Text());
      }
    }
    // The last touch of the group: its owner may go as soon as the count is down.
    TaskGroup::Leave(state, id);
  };
  boost::asio::co_spawn(executor, std::move(task), std::move(done));
  return true;
}

// The same on the group's own executor (a group made without one is a bug: fatal).
template <class T>
bool Spawn(TaskGroup& group, Ctx ctx, boost::asio::awaitable<T> task, std::string_view what) {
  const auto& executor = group.Executor();
  if (!executor) {
    ReportSpawnFailure(ctx, what, "task group without an executor");
    std::terminate();
  }
  return Spawn(group, *executor, std::move(ctx), std::move(task), what);
}

}  // namespace zolvex
