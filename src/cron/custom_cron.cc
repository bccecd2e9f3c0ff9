#include "cron/custom_cron.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/exception_text.h"
#include "common/task_group.h"
#include "cron/parse.h"
#include "log/log.h"

namespace zolvex::cron {

namespace {

struct Entry {
  Entry(EntryId entry_id, SchedulePtr entry_schedule, Job entry_job)
      : id(entry_id), schedule(std::move(entry_schedule)), job(std::move(entry_job)) {}

  const EntryId id;
  const SchedulePtr schedule;
  const Job job;
  std::atomic<bool> running{false};
  std::optional<TimePoint> next;  // under State::mu
};

using EntryPtr = std::shared_ptr<Entry>;

// Clears the entry's running mark when the run ends, however it ends.
struct RunningMark {
  EntryPtr entry;
  explicit RunningMark(EntryPtr e) : entry(std::move(e)) {}
  RunningMark(RunningMark&&) noexcept = default;
  ~RunningMark() {
    if (entry) entry->running = false;
  }
};

// One run of an entry: a coroutine job, or a plain callable called on an io_context thread.
boost::asio::awaitable<void> RunEntry(RunningMark mark, Ctx ctx) {
  const Job& job = mark.entry->job;
  if (const auto* func = job.AsFunc()) {
    try {
      (*func)();
    } catch (...) {
      log::Error(ctx, "cron entry {} failed: {}", mark.entry->id,
                 ExceptionText(std::current_exception()));
    }
    co_return;
  }
  co_await (*job.AsTask())(std::move(ctx));
}

}  // namespace

// The alarm's call holds only a weak reference, so the state goes with its owner; the runs are
// tasks of the scheduler's group, which Stop cancels and awaits.
struct CustomCron::State : std::enable_shared_from_this<CustomCron::State> {
  State(boost::asio::io_context& context, const Ctx& job_ctx, Clock& time)
      : io(context),
        runs("cron jobs", context.get_executor(), job_ctx),
        clock(time),
        alarm(time.NewAlarm(context)) {}

  boost::asio::io_context& io;
  TaskGroup runs;  // its Ctx is every job's
  Clock& clock;

  mutable std::mutex mu;
  bool stopped = false;
  EntryId last_id = 0;
  std::unordered_map<EntryId, EntryPtr> entries;
  std::set<std::pair<TimePoint, EntryId>> queue;  // entries by next fire time
  std::unique_ptr<Alarm> alarm;
  std::optional<TimePoint> armed;  // the time the alarm is set for

  // Callers hold `mu`. Points the alarm at the nearest fire time.
  void ArmLocked() {
    if (stopped || queue.empty()) {
      alarm->Cancel();
      armed.reset();
      return;
    }
    TimePoint nearest = queue.begin()->first;
    if (armed == nearest) return;
    armed = nearest;
    alarm->Set(nearest, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Wake();
    });
  }

  void Wake() {
    std::vector<std::pair<TimePoint, EntryPtr>> due;
    TimePoint now;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      armed.reset();
      now = clock.Now();
      while (!queue.empty() && queue.begin()->first <= now) {
        auto [at, id] = *queue.begin();
        queue.erase(queue.begin());
        due.emplace_back(at, entries.at(id));
      }
      if (due.empty()) {
        ArmLocked();
        return;
      }
    }
    // Runs first, then the next fire times, outside the lock: with thousands of entries due in the
    // same second, computing their next times must delay neither the runs nor Add and Remove.
    for (auto& [at, entry] : due) Run(entry);
    for (auto& [at, entry] : due) {
      // The next time after the one due, so that intervals do not drift with late wake-ups; the
      // next after now when even that has passed.
      auto next = entry->schedule->Next(at);
      if (next && *next <= now) next = entry->schedule->Next(now);
      at = next.value_or(TimePoint::min());
    }
    std::lock_guard lock(mu);
    for (auto& [at, entry] : due) {
      auto it = entries.find(entry->id);
      if (it == entries.end() || it->second != entry) continue;  // removed meanwhile
      entry->next.reset();
      if (at == TimePoint::min()) continue;
      entry->next = at;
      queue.emplace(at, entry->id);
    }
    ArmLocked();
  }

  void Run(EntryPtr entry) {
    if (entry->running.exchange(true)) return;  // the previous run is still going
    const std::string what = fmt::format("cron entry {}", entry->id);
    // Refused once Stop has begun; the mark then clears itself with the unstarted run.
    Spawn(runs, runs.Context(), RunEntry(RunningMark(std::move(entry)), runs.Context()), what);
  }
};

CustomCron::CustomCron(boost::asio::io_context& io, Ctx ctx, Clock& clock)
    : state_(std::make_shared<State>(io, std::move(ctx), clock)) {}

CustomCron::~CustomCron() { Stop(); }

Result<EntryId> CustomCron::AddFunc(std::string_view expression, Job job) {
  auto schedule = ParseStandard(expression);
  if (!schedule) return Fail(std::move(schedule.error()));
  return Add(std::move(*schedule), std::move(job));
}

Result<EntryId> CustomCron::AddFuncExt(std::string_view expression, Job job) {
  auto schedule = ParseExtended(expression);
  if (!schedule) return Fail(std::move(schedule.error()));
  return Add(std::move(*schedule), std::move(job));
}

EntryId CustomCron::Add(SchedulePtr schedule, Job job) {
  std::lock_guard lock(state_->mu);
  EntryId id = ++state_->last_id;
  auto entry = std::make_shared<Entry>(id, std::move(schedule), std::move(job));
  entry->next = entry->schedule->Next(state_->clock.Now());
  if (entry->next) state_->queue.emplace(*entry->next, id);
  state_->entries.emplace(id, std::move(entry));
  state_->ArmLocked();
  return id;
}

bool CustomCron::Remove(EntryId id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(id);
  if (it == state_->entries.end()) return false;
  if (it->second->next) state_->queue.erase({*it->second->next, id});
  state_->entries.erase(it);
  state_->ArmLocked();
  return true;
}

void CustomCron::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->ArmLocked();
  }
  state_->runs.CloseAndWait();
}

std::optional<TimePoint> CustomCron::NextRun(EntryId id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(id);
  if (it == state_->entries.end()) return std::nullopt;
  return it->second->next;
}

std::size_t CustomCron::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace zolvex::cron
