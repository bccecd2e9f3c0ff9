/*
 * Keeps the stored plans and their cron jobs in step and carries out the clean and archive work. A
 * plan change takes the lock from LockPlans, writes the row through the model and ends in Install
 * or RemoveJob, which change the job registry under mu_. When a job fires, RunPlan reads the row
 * again and hands its bounds and condition to HandleLogs; ExecOnetime does the same with a range
 * taken from the request. The registry serves to find and stop jobs, while the row decides what
 * runs. Start takes no plan lock, so let it finish before plans are changed.
 */
#include "archive/instruct_cycle.h"

#include <fmt/format.h>

#include "archive/plan_schedule.h"
#include "common/json.h"
#include "cron/local_zone.h"
#include "log/log.h"
#include "platform/client.h"
#include "records/time_filter.h"

namespace zolvex::archive {
namespace {

using nlohmann::json;
using records::DriverInstructSchema;

// A day is exactly 24 hours here, not a calendar day: across a clock change a bound lands on
// another local time of day.
constexpr auto kDay = std::chrono::hours(24);

// Picks the text for the "module" field of the log context; a task type other than kTaskArchive
// gets the clean text.
std::string Module(std::string_view archive_text, std::string_view clean_text,
                   std::string_view task_type) {
  return std::string(task_type == kTaskArchive ? archive_text : clean_text);
}

// The year on the local calendar, not in UTC: at eight hours ahead of UTC, 2024-12-31 17:00 UTC is
// already 2025. The floor rounds instants before 1970 down too, where a plain cast would round
// them up.
int LocalYear(TimePoint t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return cron::CivilFromSeconds(cron::LocalCivilSeconds(seconds)).year;
}

// The fields the store writes from a change beside those UpdateNonNil merges, so that the plan a
// job is built from is the row as it stands after the update.
void ApplyWrittenFields(CycleConfig& plan, const CycleConfig& change) {
  // A null, zero or empty field counts as left out of the change, and the plan keeps its stored
  // value.
  const Condition& c = change.condition;
  if (c.table_record) plan.condition.table_record = c.table_record;
  if (c.tables) plan.condition.tables = c.tables;
  if (c.users) plan.condition.users = c.users;
  if (c.commands) plan.condition.commands = c.commands;
  if (change.duration > 0) plan.duration = change.duration;
  // This step can set the flag but not clear it: a change without it leaves the plan's value
  // alone.
  if (change.clean_archive) plan.clean_archive = true;
  if (!change.cycle_tyle.empty()) plan.cycle_tyle = change.cycle_tyle;
}

}  // namespace

// The lower bound stays empty, so the range reaches back without limit. A clean plan with duration
// 30 that fires on 31 July at 12:00 gets 1 July 12:00 as its upper bound; an archive plan's
// duration is ignored.
Bounds PlanBounds(const CycleConfig& plan, TimePoint now) {
  Bounds bounds{.upper = now};
  if (plan.task_type == kTaskClean && plan.duration > 0) *bounds.upper -= plan.duration * kDay;
  return bounds;
}

Result<Bounds> OnetimeBounds(const OnetimeConfig& request, std::string_view task_type,
                             TimePoint now) {
  // An archive request's own action_type is not looked at, so an unknown one there is no error.
  const std::string action = task_type == kTaskArchive ? "between" : request.action_type;
  Bounds bounds;
  if (action == "between") {
    bounds.lower = GetStartTime(request.time);
    bounds.upper = GetEndTime(request.time);
    // One missing end is enough to go on: without a start the lower bound stays empty and the
    // range is open towards the past.
    if (!bounds.lower && !bounds.upper) {
      return Fail(New400Response(kCodeOnetime, "起始时间和终止时间不能同时为空"));
    }
    // A range given only its start runs from that start up to now.
    if (!bounds.upper) bounds.upper = now;
  } else if (action == "retained") {
    // Without a positive duration both bounds stay empty and the exchange below is skipped.
    if (request.duration > 0) bounds.upper = now - request.duration * kDay;
  } else {
    return Fail(New400Response(kCodeOnetime, "未知的操作类型: {}", action));
  }
  // A start of 10 March with an end of 1 March becomes 1 to 10 March. A start given alone but
  // lying after now also gets here, and the range then runs from now to that start.
  if (bounds.lower && bounds.upper && *bounds.lower > *bounds.upper) {
    std::swap(bounds.lower, bounds.upper);
  }
  return bounds;
}

// The two lambdas let the enrichment in Query read relations and status lines from the archive.
// They capture the model itself and not this object, so they stay usable for as long as the model
// lives.
InstructCycle::InstructCycle(InstructCycleModel& model, cron::CustomCron& scheduler,
                             platform::Client& platform, Ctx background, cron::Clock& clock)
    : model_(model),
      scheduler_(scheduler),
      platform_(platform),
      background_(std::move(background)),
      clock_(clock),
      archived_lines_{
          .relations =
              [&model](const Ctx& ctx, const std::string& project, store::QueryOption option) {
                return model.QueryArcInstructRelation(ctx, project, std::move(option));
              },
          .lines =
              [&model](const Ctx& ctx, const std::string& project, store::QueryOption option) {
                return model.QueryArcInstructLog(ctx, project, std::move(option));
              }} {}

// ---- registry ----

Result<cron::SchedulePtr> InstructCycle::BuildSchedule(const std::string& project,
                                                       CycleConfig& plan) const {
  (void)project;
  // Checked here as well as in the callers, because Start passes rows straight from the store and
  // CreateConfig passes the row as read back after the insert.
  if (Status valid = Validate(plan); !valid) {
    return Fail(
        New400Response(kCodeInvalidPlan, "指令状态定时任务配置不合规:{}", valid.error().Text()));
  }
  const std::string& type = plan.cycle_type;
  // Tested before PlanSchedule so that an unsupported type is answered with kCodeCycleType and not
  // with the general kCodeSchedule.
  if (type != "day" && type != "week" && type != "month" && type != "year") {
    return Fail(New400Response(kCodeCycleType, "不支持的周期类型: {}", type));
  }
  auto schedule = PlanSchedule(plan, clock_.Now());
  if (!schedule) {
    return Fail(New400Response(kCodeSchedule, "设置定时任务失败: {}", schedule.error().Text()));
  }
  return std::move(*schedule);
}

// Expects the schedule BuildSchedule made for this same plan. `old_name` differs from the plan's
// name on a rename: going from "a" to "b" drops the entry of "a" and files the new one under "b".
// A disabled plan ends with no registry entry at all.
void InstructCycle::Install(const std::string& project, const std::string& old_name,
                            const CycleConfig& plan, cron::SchedulePtr schedule) {
  CronJob entry{.config = plan, .project_id = project};
  // A disabled plan does nothing when it fires: it gets no job until it is enabled again.
  if (!plan.disabled.value_or(false)) {
    // Stays empty for day, week and month plans, which tells RunPlan to skip its check of the
    // year.
    std::optional<int> start_year;
    if (plan.cycle_type == "year") {
      // Years count from the plan's creation, so rescheduling never shifts its working years.
      start_year = LocalYear(plan.create_time != TimePoint{} ? plan.create_time : clock_.Now());
    }
    // Project and plan are captured by value because the job outlives this call; `this` is
    // captured bare, so the object must outlive its jobs.
    auto run = [this, project, plan, start_year](Ctx ctx) {
      return RunPlan(std::move(ctx), project, plan, start_year);
    };
    // Added before the registry is locked, so the job could fire before its entry exists. RunPlan
    // consults the store and not the registry, so that makes no difference to the run.
    entry.job = scheduler_.Add(std::move(schedule), cron::Job(std::move(run)));
  }
  std::lock_guard lock(mu_);
  auto& project_jobs = jobs_[project];
  // Looks under the old name, since that is where a renamed plan's previous job is still filed.
  if (auto it = project_jobs.find(Key{plan.task_type, old_name}); it != project_jobs.end()) {
    if (it->second.job != 0) {
      log::Info(background_, "删除项目原始定时任务，plan={}", old_name);
      scheduler_.Remove(it->second.job);
    }
    // Erased even when the plan keeps its name, so a plan that was just disabled leaves no stale
    // entry behind.
    project_jobs.erase(it);
  }
  // An id of 0 means that no job was added above.
  if (entry.job != 0) {
    log::Info(background_, "已更新项目定时任务, 配置: {}", JSONString(plan));
    // Assigning over another plan's entry would lose the id needed to stop its job; UpdateConfig
    // refuses a taken name before it gets here.
    project_jobs[Key{plan.task_type, plan.plan_name}] = std::move(entry);
  }
}

// A missing project or entry is normal and ignored, since a disabled plan has none. Looking up
// with find also avoids leaving empty maps behind.
void InstructCycle::RemoveJob(const std::string& project, const std::string& task_type,
                              const std::string& name) {
  std::lock_guard lock(mu_);
  auto p = jobs_.find(project);
  if (p == jobs_.end()) return;
  auto it = p->second.find(Key{task_type, name});
  if (it == p->second.end()) return;
  if (it->second.job != 0) {
    log::Info(background_, "删除项目原始定时任务，plan={}", name);
    scheduler_.Remove(it->second.job);
  }
  p->second.erase(it);
}

// Returns a copy, so the caller holds nothing that points into the map once mu_ is released.
std::optional<CronJob> InstructCycle::JobOf(const std::string& project,
                                            const std::string& task_type,
                                            const std::string& name) const {
  std::lock_guard lock(mu_);
  auto p = jobs_.find(project);
  if (p == jobs_.end()) return std::nullopt;
  auto it = p->second.find(Key{task_type, name});
  if (it == p->second.end()) return std::nullopt;
  return it->second;
}

// Works in two steps: mu_ is held just long enough to find or create the async mutex, and the
// inner block releases it before the wait. A std::mutex held across a suspension could be unlocked
// on another thread, which is undefined behaviour.
asio::awaitable<Result<InstructCycle::PlanLock>> InstructCycle::LockPlans(
    const Ctx& ctx, const std::string& project, const std::string& task_type) {
  PlanLock lock;
  {
    std::lock_guard registry(mu_);
    auto& mutex = plan_locks_[Key{project, task_type}];
    // The first request for a project and task type finds a null pointer, just inserted by
    // operator[], and fills it.
    if (!mutex) mutex = std::make_shared<AsyncMutex>();
    lock.mutex = mutex;
  }
  auto guard = co_await lock.mutex->Lock(ctx);
  if (!guard) co_return Fail(std::move(guard.error()));
  // PlanLock declares the mutex before the guard, so the guard is destroyed first and unlocks a
  // mutex that still exists. Keep that order.
  lock.guard.emplace(std::move(*guard));
  co_return lock;
}

// ---- start-up ----

asio::awaitable<Status> InstructCycle::Start() {
  Ctx ctx = background_.With("module", "指令状态清除");
  auto projects = co_await model_.ListProjects(ctx);
  if (!projects) {
    log::Error(ctx, "启动时获取项目列表失败: {}", projects.error().Text());
    co_return Fail(std::move(projects.error()));
  }
  for (const auto& project : *projects) {
    Ctx project_ctx = ctx.With("projectId", project);
    store::QueryOption option;
    // Names every column of the plan table, since a job is built from the complete plan.
    for (const auto& column : CycleTable().columns) option.project[column.name] = 1;
    auto plans = co_await model_.QueryCycleConfig(project_ctx, project, "", std::move(option));
    if (!plans) {
      log::Error(project_ctx, "启动时获取项目指令状态定时任务配置失败: {}", plans.error().Text());
      // One unreadable project must not keep the others from getting their jobs.
      continue;
    }
    for (const auto& entity : plans->items) {
      auto plan = FromEntity(&entity);
      if (!plan) continue;
      plan->valid = false;
      auto schedule = BuildSchedule(project, *plan);
      if (!schedule) {
        log::Error(project_ctx, "启动时恢复项目定时清除任务失败: {}", schedule.error().Text());
        continue;
      }
      // Old and new name are the same here, so running Start again replaces each job instead of
      // adding a second one.
      Install(project, plan->plan_name, *plan, std::move(*schedule));
    }
  }
  co_return Status{};
}

// ---- plans ----

InstructCycle::Task<CycleConfig> InstructCycle::CreateConfig(Ctx ctx, std::string project,
                                                             std::string task_type,
                                                             CycleConfig plan, UserInfo caller) {
  ctx = ctx.With("module", Module("添加指令状态归档配置", "添加指令状态清除配置", task_type))
            .With("projectId", project);
  // The task type of the call wins over the one in the body; the registry key and PlanBounds both
  // rely on this field.
  plan.task_type = task_type;
  if (Status valid = Validate(plan); !valid) {
    log::Error(ctx, "定时任务配置不合规:{}, {}", valid.error().Text(), JSONString(plan));
    co_return Fail(New400Response(kCodeInvalidPlan, "定时任务配置不合规:{}", valid.error().Text()));
  }
  // Taken before the name lookup and held to the end, so that lookup and insert act as one step:
  // of two concurrent creates of one name, the second finds the first one's row.
  auto locked = co_await LockPlans(ctx, project, task_type);
  if (!locked) co_return Fail(std::move(locked.error()));
  auto existing = co_await model_.QueryCycleConfigByName(ctx, project, plan.plan_name, task_type);
  if (existing && *existing) {
    log::Error(ctx, "配置名称**{}**已经存在", plan.plan_name);
    co_return Fail(New400Response(kCodeDuplicateName, "配置名称 [{}] 已经存在", plan.plan_name));
  }
  // Stored as an explicit true or false, never as absent.
  plan.disabled = plan.disabled.value_or(false);
  auto id = co_await model_.InsertCycleConfig(ctx, project, plan, task_type, caller);
  if (!id) co_return Fail(std::move(id.error()));
  plan.id = *id;
  auto stored = co_await model_.QueryCycleConfigByName(ctx, project, plan.plan_name, task_type);
  // Prefers the row as read back, so the job and the answer carry what the store holds. If the
  // read fails, the plan in hand is used with its new id; for a yearly plan without a create_time,
  // Install then counts from the current year.
  if (stored && *stored) plan = std::move(**stored);

  // Built after the insert, unlike in UpdateConfig, so a failure has to take the row out again.
  auto schedule = BuildSchedule(project, plan);
  if (!schedule) {
    log::Error(ctx, "添加定时任务失败:{},删除对应配置", schedule.error().Text());
    std::vector<std::string> names = {plan.plan_name};
    auto removed =
        co_await model_.DeleteCycleConfigByNames(ctx, project, std::move(names), task_type, caller);
    IgnoreError(removed);  // logged by the model; the scheduling error is the answer
    co_return Fail(std::move(schedule.error()));
  }
  Install(project, plan.plan_name, plan, std::move(*schedule));
  co_return plan;
}

InstructCycle::Task<CycleConfig> InstructCycle::UpdateConfig(Ctx ctx, std::string project,
                                                             std::string name,
                                                             std::string task_type,
                                                             CycleConfig change, UserInfo caller) {
  ctx = ctx.With("module", Module("更新指令状态归档配置", "更新指令状态清除配置", task_type))
            .With("projectId", project);
  change.task_type = task_type;
  // The change must be valid by itself, before it is merged; this check needs no lock and no store
  // access.
  if (Status valid = Validate(change); !valid) {
    co_return Fail(New400Response(kCodeInvalidPlan, "定时任务配置不合规:{}", valid.error().Text()));
  }
  // Held until the job is installed: the row written and the job installed are the same change's.
  auto locked = co_await LockPlans(ctx, project, task_type);
  if (!locked) co_return Fail(std::move(locked.error()));
  // The stored plan, not a job's copy: the merge must start from what the row holds now.
  auto current = co_await model_.QueryCycleConfigByName(ctx, project, name, task_type);
  if (!current) {
    log::Error(ctx, "查询指令状态定时任务配置失败: {}", current.error().Text());
    co_return Fail(std::move(current.error()));
  }
  if (!*current) {
    co_return Fail(
        New400Response(kCodeNoPlan, "项目 [{}] 没有指令状态定时任务 [{}]", project, name));
  }
  // The merge starts from the stored plan, so id and create_time carry over into the plan the job
  // is built from.
  CycleConfig merged = std::move(**current);
  UpdateNonNil(merged, change);
  ApplyWrittenFields(merged, change);
  // Validated a second time because a valid change and a valid stored plan can still combine into
  // an invalid one.
  if (Status valid = Validate(merged); !valid) {
    co_return Fail(New400Response(kCodeInvalidPlan, "更新后配置无效: {}", valid.error().Text()));
  }
  // A rename onto another plan's name would leave two rows of one name and orphan a job.
  if (merged.plan_name != name) {
    auto taken = co_await model_.QueryCycleConfigByName(ctx, project, merged.plan_name, task_type);
    // A failed lookup refuses the rename too, since the name is then not known to be free.
    if (!taken) co_return Fail(std::move(taken.error()));
    if (*taken) {
      co_return Fail(
          New400Response(kCodeDuplicateName, "配置名称 [{}] 已经存在", merged.plan_name));
    }
  }
  // The job is built before anything is written: a change that cannot run changes nothing.
  auto schedule = BuildSchedule(project, merged);
  if (!schedule) {
    log::Error(ctx, "更新定时任务失败: {}", schedule.error().Text());
    co_return Fail(std::move(schedule.error()));
  }

  // The row gets the merged plan, the one the job runs: writing the change alone would wipe the
  // stored time rule whenever a change leaves it out.
  if (!change.user.user_name.empty() || !change.user.remote_addr.empty()) merged.user = caller;
  merged.last_edit = std::chrono::system_clock::now();
  // The copy goes to the store without the id and creation time. `merged` keeps both, because
  // Install takes a yearly plan's start year from create_time.
  CycleConfig written = merged;
  written.create_time = TimePoint{};
  written.id.clear();
  auto entity = ToEntity(written);
  if (!entity) co_return Fail(std::move(entity.error()));
  // The row is addressed by its old name; a new one travels inside the entity.
  Status updated =
      co_await model_.UpdateCycleConfig(ctx, project, name, std::move(*entity), task_type, caller);
  if (!updated) co_return Fail(std::move(updated.error()));
  // Passes the old name so that the previous job is found and stopped. Should that job fire
  // between the write and this call after a rename, RunPlan finds no row under the old name and
  // does nothing.
  Install(project, name, merged, std::move(*schedule));
  co_return change;
}

InstructCycle::Task<std::int64_t> InstructCycle::DeleteConfigs(Ctx ctx, std::string project,
                                                               std::string task_type,
                                                               std::vector<std::string> names,
                                                               UserInfo caller) {
  ctx = ctx.With("module", Module("删除指令状态归档配置", "删除指令状态清除配置", task_type))
            .With("projectId", project);
  auto locked = co_await LockPlans(ctx, project, task_type);
  if (!locked) co_return Fail(std::move(locked.error()));
  // `names` is copied, not moved, because the loop below still needs it. The rows go first: if the
  // delete fails the jobs stay, and a job that fires in between finds its row gone.
  auto deleted = co_await model_.DeleteCycleConfigByNames(ctx, project, names, task_type, caller);
  if (!deleted) co_return Fail(std::move(deleted.error()));
  for (const auto& name : names) RemoveJob(project, task_type, name);
  co_return *deleted;
}

InstructCycle::Task<PlanListing> InstructCycle::QueryConfigs(Ctx ctx, std::string project,
                                                             std::string task_type,
                                                             store::QueryOption option) {
  auto page = co_await model_.QueryCycleConfig(ctx, project, task_type, std::move(option));
  if (!page) co_return Fail(std::move(page.error()));
  PlanListing listing;
  // The count comes from the model's page and is not the number of items converted here.
  listing.count = page->count;
  for (const auto& entity : page->items) {
    auto plan = FromEntity(&entity);
    // One row that does not convert fails the whole listing, whereas Start skips such a row.
    if (!plan) co_return Fail(std::move(plan.error()));
    listing.items.push_back(std::move(*plan));
  }
  co_return listing;
}

// ---- runs ----

asio::awaitable<void> InstructCycle::RunPlan(Ctx ctx, std::string project, CycleConfig plan,
                                             std::optional<int> start_year) {
  // Refers into the coroutine's own copy of the plan, so it stays valid across the awaits below.
  const std::string& task = plan.task_type;
  ctx = ctx.With("projectId", project)
            .With("module", start_year ? std::string("指令状态清除")
                                       : Module("定时归档指令状态", "定时清除指令状态", task));
  // Read once, before the first await, so that time spent waiting on the store does not shift the
  // range.
  TimePoint now = clock_.Now();
  // The schedule of a yearly plan may fire in a year that is not its turn. With start year 2022
  // and cycle 2, 2024 gives 2 % 2 = 0 and runs, while 2025 gives 3 % 2 = 1 and stops here. Testing
  // cycle > 0 first also avoids a modulo by zero.
  if (start_year && plan.cycle > 0 && (LocalYear(now) - *start_year) % plan.cycle != 0) co_return;

  // The row decides: a plan deleted or disabled since the job was built does nothing.
  auto stored = co_await model_.QueryCycleConfigByName(ctx, project, plan.plan_name, task);
  if (!stored) {
    log::Warn(ctx, "执行归档: 检查配置出错: name={}, msg={}", plan.plan_name,
              stored.error().Text());
    co_return;
  }
  // A row without a "disabled" value counts as enabled.
  bool run = *stored && !(*stored)->disabled.value_or(false);
  log::Debug(ctx, "项目的归档计划 {} 是否执行: {}", plan.plan_name, run);
  if (!run) co_return;
  // From here on the condition, duration and clean_archive come from the row, not from the copy
  // the job was built with.
  CycleConfig current = std::move(**stored);

  Bounds bounds = PlanBounds(current, now);
  auto n = co_await model_.HandleLogs(ctx, project, task, bounds, current.condition);
  if (!n) {
    log::Error(ctx, "定时执行指令状态任务失败: {}", n.error().Text());
    co_return;
  }
  std::int64_t a = 0;
  // The archive is cleared over the same bounds and condition as the live records, and after
  // HandleLogs has succeeded. An error on either call ends the run without a log entry.
  if (task == kTaskClean && current.clean_archive) {
    auto removed = co_await model_.DeleteArcLogByConfigs(ctx, project, bounds, current.condition);
    if (!removed) {
      log::Error(ctx, "定时清除归档指令状态任务失败: {}", removed.error().Text());
      co_return;
    }
    a = *removed;
  }
  Status logged = co_await model_.InsertLog(project, GenerateLog(current, *n, a));
  if (!logged) log::Error(ctx, "写入日志失败: {}", logged.error().Text());
}

InstructCycle::Task<std::pair<std::int64_t, std::int64_t>> InstructCycle::ExecOnetime(
    Ctx ctx, std::string project, std::string task_type, OnetimeConfig request) {
  ctx = ctx.With("module", Module("一次性归档指令状态", "一次性清除指令状态", task_type))
            .With("projectId", project);
  // The range is settled first, so a bad request is refused before any record is touched.
  auto range = OnetimeBounds(request, task_type, clock_.Now());
  if (!range) {
    log::Error(ctx, "{}", range.error().Text());
    co_return Fail(std::move(range.error()));
  }
  Bounds bounds = *range;
  auto n = co_await model_.HandleLogs(ctx, project, task_type, bounds, request.condition);
  if (!n) co_return Fail(std::move(n.error()));
  std::int64_t a = 0;
  if (task_type == kTaskClean && request.clean_archive) {
    auto removed = co_await model_.DeleteArcLogByConfigs(ctx, project, bounds, request.condition);
    // Nothing here takes back what HandleLogs has begun, so the caller can get an error although
    // the live records are being processed.
    if (!removed) co_return Fail(std::move(removed.error()));
    a = *removed;
  }
  // The work is started; a lost log entry is reported by InsertLog and changes no answer.
  IgnoreError(co_await model_.InsertLog(project, GenerateLog(request, task_type, *n, a)));
  co_return std::pair{*n, a};
}

// ---- archived instructs ----

InstructCycle::Task<ArchiveListing> InstructCycle::Query(Ctx ctx, std::string project,
                                                         store::QueryOption option) {
  // Done while the filter is still here: the option is moved into the model below.
  if (Status read = records::ReadTimeTexts(option.filter); !read) {
    co_return Fail(New400Response(instructs::kCodeListingTimeFilter, "{}", read.error().Text()));
  }
  // A projection of some columns gets "id" added, so each item keeps its key: {"status": 1}
  // becomes {"status": 1, "id": 1}. An empty or absent one is left alone, as adding "id" would
  // turn it into a projection of that column only.
  if (option.project.is_object() && !option.project.empty() && !option.project.contains("id")) {
    option.project["id"] = 1;
  }
  auto page = co_await model_.QueryArcInstruct(ctx, project, std::move(option));
  if (!page) co_return Fail(std::move(page.error()));
  ArchiveListing listing;
  listing.count = page->count;
  // Sized up front and filled in place, so item i comes from row i and the model's order is kept.
  listing.items.resize(page->items.size());
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    if (Status converted = listing.items[i].FromEntity(&page->items[i]); !converted) {
      // Bad table data gets the archive's own code; other fields keep the code of their conversion
      // error.
      int code = converted.error().Field() == "tableData" ? kCodeArchiveTableData
                                                          : converted.error().Code();
      co_return Fail(New400Response(code, "{}", converted.error().Text()));
    }
  }
  // Fills in the items in place, so it has to follow the conversion of all rows.
  Status enriched =
      co_await instructs::EnrichInstructs(ctx, project, platform_, archived_lines_, listing.items);
  if (!enriched) co_return Fail(std::move(enriched.error()));
  co_return listing;
}

InstructCycle::Task<std::optional<CycleConfig>> InstructCycle::GetConfig(Ctx ctx,
                                                                         std::string project,
                                                                         std::string name,
                                                                         std::string task_type) {
  // Reads the row and not the registry, so a disabled plan, which has no entry there, is found as
  // well.
  co_return co_await model_.QueryCycleConfigByName(std::move(ctx), std::move(project),
                                                   std::move(name), std::move(task_type));
}

InstructCycle::Task<records::DriverInstruct> InstructCycle::GetArchived(Ctx ctx,
                                                                        std::string project,
                                                                        std::string id) {
  // Returns the record without the enrichment that Query adds.
  co_return co_await model_.QueryArcLogById(std::move(ctx), std::move(project), std::move(id));
}

asio::awaitable<Status> InstructCycle::Restore(Ctx ctx, std::string project,
                                               std::vector<std::string> ids) {
  // Takes no plan lock, as neither plan rows nor jobs change here.
  co_return co_await model_.RestoreLogByIDs(std::move(ctx), std::move(project), std::move(ids));
}

InstructCycle::Task<std::int64_t> InstructCycle::DeleteArchived(Ctx ctx, std::string project,
                                                                std::vector<std::string> ids) {
  // Selects by id alone, without the bounds and condition that a clean run applies to the archive,
  // and writes no log entry here.
  co_return co_await model_.DeleteArcLogs(std::move(ctx), std::move(project), std::move(ids));
}

}  // namespace zolvex::archive
