#include "cron/custom_cron.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/exception_text.h"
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

boost::asio::awaitable<void> RunTask(EntryPtr entry, Ctx ctx) {
  co_await (*entry->job.AsTask())(std::move(ctx));
}

}  // namespace

// The alarm's call holds only a weak reference, so the state goes with its owner; a run holds its
// entry alone, so a job outlives the scheduler safely.
struct CustomCron::State : std::enable_shared_from_this<CustomCron::State> {
  State(boost::asio::io_context& context, Ctx job_ctx, Clock& time)
      : io(context), ctx(std::move(job_ctx)), clock(time), alarm(time.NewAlarm(context)) {}

  boost::asio::io_context& io;
  const Ctx ctx;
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
    if (entry->job.AsFunc() != nullptr) {
      boost::asio::post(io, [entry = std::move(entry), ctx = ctx] {
        try {
          (*entry->job.AsFunc())();
        } catch (...) {
          log::Error(ctx, "cron entry {} failed: {}", entry->id,
                     ExceptionText(std::current_exception()));
        }
        entry->running = false;
      });
      return;
    }
    auto task = RunTask(entry, ctx);
    boost::asio::co_spawn(
        io, std::move(task), [entry = std::move(entry), ctx = ctx](std::exception_ptr failure) {
          if (failure) {
            log::Error(ctx, "cron entry {} failed: {}", entry->id, ExceptionText(failure));
          }
          entry->running = false;
        });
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
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->ArmLocked();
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
