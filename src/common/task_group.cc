/*
 * Keeps the running tasks of a group in a map behind one mutex and lets a closer wait until the
 * map is empty. Enter adds an entry and Leave removes it; the Leave that empties the map wakes
 * blocked threads through the condition variable and suspended coroutines through their slots.
 * Cancel sets `closed` under the lock before it cancels the Ctx, so no task can join after the
 * drain has begun. The state is shared because a task's completion or a suspended Wait holds it
 * independently of the TaskGroup object.
 */
#include "common/task_group.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "common/oneshot.h"

namespace zolvex {

struct TaskGroup::State {
  std::string name;
  std::optional<boost::asio::any_io_executor> executor;
  Ctx ctx;
  CancelHandle cancel;

  mutable std::mutex mu;
  std::condition_variable idle;
  std::chrono::milliseconds report_every{5000};
  bool closed = false;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, std::string> running;  // task id -> what
  // Coroutines in Wait, woken when the last task ends (a slot whose wait timed out is skipped).
  std::vector<OneShot<bool>> waiters;

  // "name: waiting for 3 background tasks to end: reload of A, batch (x2)".
  std::string RunningText() const {
    // Groups equal names, in sorted order: two tasks "batch" and one "reload of A" give "batch
    // (x2), reload of A" after a total of 3.
    std::map<std::string, std::size_t> counts;
    std::size_t total = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, what] : running) ++counts[what];
      total = running.size();
    }
    std::string text = fmt::format("waiting for {} background tasks to end:", total);
    bool first = true;
    for (const auto& [what, count] : counts) {
      text += first ? " " : ", ";
      first = false;
      text += count > 1 ? fmt::format("{} (x{})", what, count) : what;
    }
    return text;
  }

  // Call it without holding mu: RunningText locks it, and the mutex is not recursive.
  void Report() const { ReportSpawnFailure(ctx, name, RunningText()); }
};

TaskGroup::TaskGroup(std::string name, const Ctx& parent) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  std::tie(state_->ctx, state_->cancel) = parent.WithCancel();
}

TaskGroup::TaskGroup(std::string name, boost::asio::any_io_executor executor, const Ctx& parent)
    : TaskGroup(std::move(name), parent) {
  state_->executor = std::move(executor);
}

TaskGroup::~TaskGroup() {
  if (Running() > 0) CloseAndWait();
  Cancel();
}

const Ctx& TaskGroup::Context() const { return state_->ctx; }

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size();
}

bool TaskGroup::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void TaskGroup::SetReportInterval(std::chrono::milliseconds every) {
  std::lock_guard lock(state_->mu);
  state_->report_every = every;
}

const std::optional<boost::asio::any_io_executor>& TaskGroup::Executor() const {
  return state_->executor;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  // The lock is released first, so code that the cancellation sets off can take mu itself.
  state_->cancel.Cancel();
}

std::uint64_t TaskGroup::Enter(std::string_view what) {
  std::lock_guard lock(state_->mu);
  // Tested under the same lock as the insertion: a task is either refused or already in the map
  // when a drain looks.
  if (state_->closed) return 0;
  // The first id is 1, which leaves 0 free to mean "refused".
  const std::uint64_t id = ++state_->last_id;
  state_->running.emplace(id, std::string(what));
  return id;
}

void TaskGroup::Leave(const std::shared_ptr<State>& state, std::uint64_t id) {
  std::vector<OneShot<bool>> woken;
  {
    std::lock_guard lock(state->mu);
    state->running.erase(id);
    if (!state->running.empty()) return;
    woken.swap(state->waiters);
    state->idle.notify_all();
  }
  // Filled after the lock is released, since a woken Wait locks mu again to look at the map.
  for (const auto& waiter : woken) waiter.Set(true);
}

boost::asio::awaitable<void> TaskGroup::Wait() {
  // The frame keeps its own reference, so the loop does not go back to `this` after a suspension.
  std::shared_ptr<State> state = state_;
  while (true) {
    OneShot<bool> slot;
    std::chrono::milliseconds every;
    {
      std::lock_guard lock(state->mu);
      if (state->running.empty()) co_return;
      // Registered under the lock that saw the map non-empty; otherwise the last Leave could come
      // in between and its wake-up would be lost.
      state->waiters.push_back(slot);
      every = state->report_every;
    }
    // Never given up: the bounded wait only paces the reports of what still runs.
    Ctx paced = Ctx().WithTimeout(every);
    auto woke = co_await slot.Wait(std::move(paced));
    if (woke) continue;  // the count reached zero; looked at again under the lock
    state->Report();
  }
}

boost::asio::awaitable<void> TaskGroup::Close() {
  Cancel();
  co_await Wait();
}

void TaskGroup::CloseAndWait() {
  Cancel();
  std::unique_lock lock(state_->mu);
  while (!state_->running.empty()) {
    // False means that a whole report interval passed with tasks still running, which leads to a
    // report and another round.
    if (state_->idle.wait_for(lock, state_->report_every,
                              [this] { return state_->running.empty(); })) {
      break;
    }
    // Report takes mu, and so does each Leave. A task that ends while the lock is free is seen by
    // the loop condition, not by the notification.
    lock.unlock();
    state_->Report();
    lock.lock();
  }
}

}  // namespace zolvex
