#pragma once

// CustomCron: the service's cron scheduler. Entries pair a schedule with a job; each entry fires
// at its schedule's times on the io_context's threads, with no thread of its own: one alarm waits
// for the nearest fire time of all entries.
//
// - A run of an entry is skipped, silently, while its previous run is still going.
// - Jobs are coroutines, started with a Ctx derived from the scheduler's (cancelled by Stop), or
//   plain callables, which run on an io_context thread and so must not block. Every run is a task
//   of the scheduler's TaskGroup.
// - A job that throws is logged ("cron entry <id> failed: ..."); its entry keeps firing.
// - When the process falls behind (a busy io_context, a suspended machine) an entry fires once for
//   all the times it missed, and carries on from the present.
// - Stop (and the destructor) stops firing, cancels the running jobs' Ctx and blocks until every
//   running job has ended: what a job points to may go once Stop has returned. Remove stops the
//   future runs of one entry (a running one goes on).
//
// All methods are thread-safe. The io_context and the clock must outlive the scheduler, and the
// io_context must be running while Stop waits; Stop must not be called on one of its threads.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/ctx.h"
#include "common/error.h"
#include "cron/clock.h"
#include "cron/schedule.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zolvex::cron {

// Entry ids start at 1; 0 names no entry.
using EntryId = std::int64_t;

class Job {
 public:
  using Func = std::function<void()>;
  using Task = std::function<boost::asio::awaitable<void>(Ctx)>;

  template <class F>
  requires std::is_invocable_v<F&> && std::is_void_v<std::invoke_result_t<F&>> Job(F f)
      : run_(Func(std::move(f))) {}  // NOLINT: implicit, so that a lambda is a Job
  template <class F>
  requires std::is_invocable_v<F&, Ctx> &&
      std::is_same_v<std::invoke_result_t<F&, Ctx>, boost::asio::awaitable<void>>
      Job(F f) : run_(Task(std::move(f))) {}  // NOLINT

  const Func* AsFunc() const { return std::get_if<Func>(&run_); }
  const Task* AsTask() const { return std::get_if<Task>(&run_); }

 private:
  std::variant<Func, Task> run_;
};

class CustomCron {
 public:
  // Starts at once. `ctx` is handed to every coroutine job.
  CustomCron(boost::asio::io_context& io, Ctx ctx, Clock& clock = SystemClock());
  ~CustomCron();  // Stop.
  CustomCron(const CustomCron&) = delete;
  CustomCron& operator=(const CustomCron&) = delete;

  // A standard expression or descriptor (cron/parse.h); a malformed one is an error that names it.
  Result<EntryId> AddFunc(std::string_view expression, Job job);
  // The extended form: "L" as day of month, a seventh year field (cron/parse.h).
  Result<EntryId> AddFuncExt(std::string_view expression, Job job);
  // Any schedule. The first run is the schedule's first time after now.
  EntryId Add(SchedulePtr schedule, Job job);

  // Removes the entry: no more runs (a running one goes on). False for an unknown id or 0.
  bool Remove(EntryId id);

  // Stops firing (entries stay but never fire again), cancels the running jobs and waits for
  // their end. Idempotent. Not on an io thread.
  void Stop();

  // The entry's next fire time; nullopt for an unknown entry or one that never fires again.
  std::optional<TimePoint> NextRun(EntryId id) const;
  std::size_t Size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zolvex::cron
