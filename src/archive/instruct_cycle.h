#pragma once

// InstructCycle: the business object of archiving. It keeps one scheduled job per enabled plan
// of every project (the job registry), creates, changes and deletes plans together with their
// jobs, runs a plan's work when its job fires, runs one-off clean and archive requests, and
// lists, restores and deletes archived instructs (the listing enriched as the live one is).
//
// Threading: shared by every request. The registry is guarded by one mutex, held only for lookups
// and replacements (never across an await). Changes of the plans of one project and task type
// (create, update, delete: the stored row and the job together) are serialised by an async mutex
// of that project and task type, held across the store writes and the job's installation, so two
// concurrent changes of a plan cannot leave the row of one and the job of the other. Operations
// are coroutines resuming on the caller's executor; jobs run on the scheduler's io_context with
// the scheduler's Ctx.
//
// Errors are coded (status 400) as listed on each operation.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/cycle_config.h"
#include "archive/instruct_cycle_model.h"
#include "common/async_mutex.h"
#include "cron/clock.h"
#include "cron/custom_cron.h"
#include "instructs/enrich.h"
#include "records/driver_instruct.h"

namespace zolvex::platform {
class Client;
}  // namespace zolvex::platform

namespace zolvex::archive {

inline constexpr int kCodeOnetime = 130060001;
inline constexpr int kCodeInvalidPlan = 130060007;
inline constexpr int kCodeNoPlan = 130060008;
inline constexpr int kCodeDuplicateName = 130060009;
inline constexpr int kCodeCycleType = 130060011;
inline constexpr int kCodeSchedule = 130060012;
inline constexpr int kCodeArchiveTableData = 130040018;

// The range a scheduled run processes: everything up to now, for a "clean" plan with a duration
// everything older than that many days.
Bounds PlanBounds(const CycleConfig& plan, TimePoint now);
// The range of a one-off request. "between" (always for "archive"): the request's start and end,
// an absent end being now (130060001 without either); "retained": older than "duration" days, no
// range without a positive duration (which the transfer refuses); anything else 130060001.
// Bounds given the wrong way round are exchanged.
Result<Bounds> OnetimeBounds(const OnetimeConfig& request, std::string_view task_type,
                             TimePoint now);

// A plan's entry in the registry. `job` is 0 for a disabled plan, which has no running job.
struct CronJob {
  cron::EntryId job = 0;
  CycleConfig config;
  std::string project_id;
};

struct PlanListing {
  std::int64_t count = 0;
  std::vector<CycleConfig> items;
};

struct ArchiveListing {
  std::int64_t count = 0;
  std::vector<records::DriverInstructSchema> items;
};

class InstructCycle {
 public:
  // Every argument outlives the object; `scheduler` runs in the service's local zone and its
  // clock is `clock`.
  InstructCycle(InstructCycleModel& model, cron::CustomCron& scheduler, platform::Client& platform,
                Ctx background, cron::Clock& clock = cron::SystemClock());

  template <class T>
  using Task = asio::awaitable<Result<T>>;

  // Schedules the stored plans of every project. Fails only when the projects cannot be listed;
  // a project or plan that cannot be read or scheduled is logged and skipped.
  asio::awaitable<Status> Start();

  // Validates (130060007), refuses a name already used for the task type (130060009), stores the
  // plan and schedules it (a plan stored "disabled" gets no job). A plan that cannot be scheduled
  // is deleted again and its error returned (130060011, 130060012). The plan as stored.
  Task<CycleConfig> CreateConfig(Ctx ctx, std::string project, std::string task_type,
                                 CycleConfig plan, UserInfo caller);
  // Validates the change (130060007), merges it into the stored plan `name` (130060008 when there
  // is none), refuses a rename onto another plan's name (130060009) and builds the merged plan's
  // job before writing anything: a change that cannot be scheduled leaves the row and the running
  // job as they were. Returns the change as validated.
  Task<CycleConfig> UpdateConfig(Ctx ctx, std::string project, std::string name,
                                 std::string task_type, CycleConfig change, UserInfo caller);
  // Deletes the plans and stops their jobs; the number of plans deleted.
  Task<std::int64_t> DeleteConfigs(Ctx ctx, std::string project, std::string task_type,
                                   std::vector<std::string> names, UserInfo caller);
  // A one-off clean or archive: (instructs processed, archived instructs removed). The records
  // move in the background after the answer.
  Task<std::pair<std::int64_t, std::int64_t>> ExecOnetime(Ctx ctx, std::string project,
                                                          std::string task_type,
                                                          OnetimeConfig request);
  Task<PlanListing> QueryConfigs(Ctx ctx, std::string project, std::string task_type,
                                 store::QueryOption option);
  // The archived instructs enriched (instructs/enrich.h) from the archive. Filters: "time"
  // operator texts must be "YYYY-MM-DD HH:MM:SS" (130040017).
  Task<ArchiveListing> Query(Ctx ctx, std::string project, store::QueryOption option);
  // The stored plan of that name and task type; nullopt when there is none.
  Task<std::optional<CycleConfig>> GetConfig(Ctx ctx, std::string project, std::string name,
                                             std::string task_type);
  // The archived instruct in its stored form; an empty record when the id is not archived.
  Task<records::DriverInstruct> GetArchived(Ctx ctx, std::string project, std::string id);
  // Moves archived instructs back with their relations and status lines (InstructCycleModel).
  asio::awaitable<Status> Restore(Ctx ctx, std::string project, std::vector<std::string> ids);
  // Deletes archived instructs with their relations and status lines; the number of instructs.
  Task<std::int64_t> DeleteArchived(Ctx ctx, std::string project, std::vector<std::string> ids);

 private:
  friend struct InstructCycleProbe;  // tests: archive/testing/instruct_cycle_probe.h

  // The registry entry of a plan.
  std::optional<CronJob> JobOf(const std::string& project, const std::string& task_type,
                               const std::string& name) const;

  using Key = std::pair<std::string, std::string>;  // task type, plan name

  // Validates the plan and builds its schedule; installs nothing.
  Result<cron::SchedulePtr> BuildSchedule(const std::string& project, CycleConfig& plan) const;
  // Adds the job of a built schedule (none for a disabled plan) and replaces the registry entry
  // of `old_name` with it.
  void Install(const std::string& project, const std::string& old_name, const CycleConfig& plan,
               cron::SchedulePtr schedule);
  void RemoveJob(const std::string& project, const std::string& task_type, const std::string& name);

  // The change lock of the plans of `project` and `task_type`, or ctx's error.
  struct PlanLock {
    std::shared_ptr<AsyncMutex> mutex;
    std::optional<AsyncMutex::Guard> guard;
  };
  asio::awaitable<Result<PlanLock>> LockPlans(const Ctx& ctx, const std::string& project,
                                              const std::string& task_type);

  asio::awaitable<void> RunPlan(Ctx ctx, std::string project, CycleConfig plan,
                                std::optional<int> start_year);

  InstructCycleModel& model_;
  cron::CustomCron& scheduler_;
  platform::Client& platform_;
  Ctx background_;
  cron::Clock& clock_;
  const instructs::StatusLineSource archived_lines_;  // the archived relations and status lines

  mutable std::mutex mu_;
  std::map<std::string, std::map<Key, CronJob>> jobs_;  // guarded by mu_
  // (project, task type) -> its change lock; guarded by mu_.
  std::map<Key, std::shared_ptr<AsyncMutex>> plan_locks_;
};

}  // namespace zolvex::archive
