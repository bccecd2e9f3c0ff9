// Auto reload: a group's cron job that reloads it when its device configuration or its tables
// changed since the configuration last sent.

#include "cron/custom_cron.h"
#include "driver/driver.h"
#include "driver/split.h"
#include "instances/driver_instance_base.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace zolvex::driver {
namespace {

using nlohmann::json;

// The defaults describe a setting that schedules nothing, which is what absent or null keys leave
// in place.
struct Setting {
  bool enable = false;
  std::string cron_expression;
};

// Absent and null keys keep their defaults, while a value of the wrong type is an error:
// {"enable": true} gives an enabled setting with an empty expression, {"enable": "true"} fails.
// The expression itself is not checked here but when the job is added.
Result<Setting> ReadSetting(const json& value) {
  if (!value.is_object()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into the auto-reload setting", value.type_name()));
  }
  Setting out;
  if (auto it = value.find("enable"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean())
      return Fail(Error("json: \"enable\" of the auto-reload setting is no bool"));
    out.enable = it->get<bool>();
  }
  if (auto it = value.find("cronExpression"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Error("json: \"cronExpression\" of the auto-reload setting is no string"));
    }
    out.cron_expression = it->get<std::string>();
  }
  return out;
}

// The last one/cluster instance of the group, or null.
const Instance* HeadOf(const Instances& group) {
  // Points into `group`, so it is valid only as long as the group is. It stays null when no
  // instance has one of the two run modes.
  const Instance* head = nullptr;
  for (const auto& instance : group) {
    if (instance.run_mode == "one" || instance.run_mode == "cluster") head = &instance;
  }
  return head;
}

}  // namespace

// Replaces the group's job: the old entry goes first, and a new one is added only if the head
// instance asks for it. Every early return below, success or error, therefore leaves the group
// without a job.
Status Driver::AutoReload(const Ctx& ctx, const std::string& project, const std::string& group_id,
                          const Instances& group, const json& tables) {
  // Holding a shared pointer lets the map's lock be released after the lookup, so work on one
  // group does not block the others.
  std::shared_ptr<Schedule> schedule;
  {
    std::lock_guard lock(schedules_mu_);
    auto& slot = schedules_[{project, group_id}];
    if (!slot) slot = std::make_shared<Schedule>();
    schedule = slot;
  }
  // Held until the return, so two calls for the same group cannot both add an entry and lose track
  // of one.
  std::lock_guard lock(schedule->mu);
  // Zero stands for no job. It is reset at once so that the returns below do not leave the id of a
  // removed entry.
  if (schedule->entry != 0) {
    cron_.Remove(schedule->entry);
    schedule->entry = 0;
  }
  const Instance* head = HeadOf(group);
  if (head == nullptr || head->disable || !head->auto_reload || head->auto_reload->is_null() ||
      (head->auto_reload->is_object() && head->auto_reload->empty())) {
    return {};
  }
  auto setting = ReadSetting(*head->auto_reload);
  if (!setting) return Fail(std::move(setting.error()));
  if (!setting->enable || setting->cron_expression.empty()) return {};
  auto device = ReadDeviceSchema(head->device ? *head->device : json());
  if (!device) return Fail(std::move(device.error()));
  // Holds what later ticks compare against, starting with the configuration and tables given to
  // this call.
  auto state = std::make_shared<JobState>();
  state->project = project;
  state->group_id = group_id;
  state->group = group;
  state->device = std::move(*device);
  state->tables = tables;
  // The job returns the tick's coroutine, which owns its state: a job removed while a tick runs
  // leaves the tick working on the old state.
  cron::Job job = [this, state](Ctx cron_ctx) { return Tick(state, std::move(cron_ctx)); };
  // Takes the extended form, so "L" and a year field are allowed. A rejected expression is
  // returned as the error, with the entry still zero.
  auto entry = cron_.AddFuncExt(setting->cron_expression, std::move(job));
  if (!entry) return Fail(std::move(entry.error()));
  schedule->entry = *entry;
  log::Debug(ctx, "定时重载实例: {} 已按 {} 调度", group_id, setting->cron_expression);
  return {};
}

// Looks up with find, so asking about an unknown group creates no slot. The locks are taken one
// after the other, as in AutoReload, and the answer may wait for a running AutoReload of that
// group.
bool Driver::HasAutoReload(const std::string& project, const std::string& group_id) {
  std::shared_ptr<Schedule> schedule;
  {
    std::lock_guard lock(schedules_mu_);
    auto it = schedules_.find({project, group_id});
    if (it == schedules_.end()) return false;
    schedule = it->second;
  }
  std::lock_guard lock(schedule->mu);
  return schedule->entry != 0;
}

// Queries the current configuration and tables, reloads if either differs from the state, and then
// stores them. A failure is logged and ends the tick with the state unchanged, so the next tick
// compares against the same values again. `state` is taken by value to stay alive across the
// suspensions.
asio::awaitable<void> Driver::Tick(std::shared_ptr<JobState> state, Ctx cron_ctx) {
  // One deadline covers the queries and the reload together.
  Ctx ctx = cron_ctx.WithTimeout(options_.tick_timeout)
                .With("projectId", state->project)
                .With("module", "自动驱动重载");
  const std::string& group_id = state->group_id;
  log::Info(ctx, "定时重载实例: {}", group_id);
  auto fresh = co_await instances_.QueryInstance(ctx, state->project, group_id);
  if (!fresh) {
    log::Error(ctx, "定时重载实例: {} 查询实例错误: {}", group_id, fresh.error().Text());
    co_return;
  }
  json raw_device = GroupDevice(*fresh);
  auto device = ReadDeviceSchema(raw_device);
  if (!device) {
    log::Error(ctx, "定时重载实例: {} 实例配置解析错误: {}", group_id, device.error().Text());
    co_return;
  }
  // The group cannot be empty: AutoReload creates a job only after finding a head instance in it.
  const Instance& first = state->group.front();
  auto tables = co_await Query(ctx, state->project, first.driver_type, group_id, first.distributed);
  if (!tables) {
    log::Error(ctx, "定时重载实例: {} 查询配置错误: {}", group_id, tables.error().Text());
    co_return;
  }
  bool changed = false;
  {
    // The lock ends with this block, before the reload is awaited; a mutex must not stay held
    // while the coroutine is suspended, as it may resume on another thread.
    std::lock_guard lock(state->mu);
    changed = DiffDevice(state->device, *device) || DiffTables(state->tables, *tables);
  }
  if (!changed) co_return;
  metrics::Stopwatch watch;
  Status reloaded =
      co_await ReloadGroup(ctx, state->project, group_id, state->group, raw_device, *tables);
  // Recorded before the result is checked, so failed reloads are counted and timed too.
  metrics::Reload("cron", reloaded.has_value(), watch.Seconds());
  if (!reloaded) {
    log::Error(ctx, "定时重载实例: {} 重载错误: {}", group_id, reloaded.error().Text());
    co_return;
  }
  std::lock_guard lock(state->mu);
  // Reached only after a successful reload. Storing the new values earlier would make the next
  // tick see no change and never repeat a failed reload.
  state->device = std::move(*device);
  state->tables = std::move(*tables);
}

}  // namespace zolvex::driver
