/*
 * Hands the platform's tables and devices out to the driver instances of a group and starts those
 * instances with their share. A reload goes from Reload, which lets one run per group at a time,
 * through ReloadNow and ReloadQueried, which fetch the instances and tables, to ReloadGroup, which
 * assigns tables by the group's mode, and ReloadData, which sends the start requests side by side.
 * On the way MapGroup records in cache_ which instances serve which device; FindDevice adds to the
 * same cache one device at a time.
 */
#include "driver/driver.h"

#include <boost/asio/this_coro.hpp>

#include "common/json.h"
#include "common/oneshot.h"
#include "common/task_group.h"
#include "cron/custom_cron.h"
#include "driver/split.h"
#include "driver/start_hooks_adapter.h"
#include "instances/driver_instance_base.h"
#include "link/driver_link.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "platform/client.h"

namespace zolvex::driver {
namespace {

using nlohmann::json;
using DeviceKey = std::pair<std::string, std::string>;  // table id, device id

bool IsOneOrCluster(const Instance& instance) {
  return instance.run_mode == "one" || instance.run_mode == "cluster";
}

// The group's device configuration: "device" of the last one/cluster instance; null when none.
}  // namespace

// A later match overwrites an earlier one even when it has no device: with a configuration on the
// first "one" instance and none on the second, the result is null.
json GroupDevice(const Instances& group) {
  json device;
  for (const auto& instance : group) {
    if (IsOneOrCluster(instance)) device = instance.device ? *instance.device : json();
  }
  return device;
}

namespace {

// Returns a reference, either into `table` or to the static empty array, so the caller can loop
// without a copy as long as `table` lives.
const json& DevicesOf(const json& table) {
  static const json kEmpty = json::array();
  if (!table.is_object()) return kEmpty;
  auto it = table.find("devices");
  return it != table.end() && it->is_array() ? *it : kEmpty;
}

// A missing or non-text value reads as "", so a numeric id and an absent one end up under the same
// empty key.
std::string TextOf(const json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Driver::Driver(instances::DriverInstanceBase& instances, platform::Client& api,
               link::DriverLink& link, cron::CustomCron& cron, DriverOptions options)
    : instances_(instances), api_(api), link_(link), cron_(cron), options_(options) {}

// Takes schedules_mu_ first and each group's own mutex inside it. An entry of 0 means that nothing
// is registered with cron_, so there is nothing to remove.
Driver::~Driver() {
  std::lock_guard lock(schedules_mu_);
  for (auto& [key, schedule] : schedules_) {
    std::lock_guard group_lock(schedule->mu);
    if (schedule->entry != 0) cron_.Remove(schedule->entry);
  }
}

// Lazy mode uses a different platform query and keeps the answer as it comes; the other modes also
// drop disabled devices. A failed query is wrapped with kCodeTableQuery.
asio::awaitable<Result<json>> Driver::Query(Ctx ctx, std::string project, std::string driver_type,
                                            std::string group_id, std::string mode) {
  json tables = json::array();
  Status asked;
  if (mode == "lazy") {
    asked = co_await api_.QueryOnlyTableSchemaDeviceByDriverAndGroup(
        std::move(ctx), std::move(project), std::move(driver_type), std::move(group_id),
        platform::Into(tables));
  } else {
    asked = co_await api_.QueryTableSchemaDeviceByDriverAndGroup(
        std::move(ctx), std::move(project), std::move(driver_type), std::move(group_id),
        platform::Into(tables));
  }
  if (!asked) co_return Fail(WrapWithCode(asked.error(), kCodeTableQuery));
  // A platform answer of JSON null counts as no tables, so callers get an array in that case too.
  if (tables.is_null()) tables = json::array();
  if (mode != "lazy") DropDisabledDevices(tables);
  co_return tables;
}

// Gives each instance a consecutive run of whole tables, so the devices of one table entry stay
// together. Each share is a half-open index range: {0, 2} stands for tables 0 and 1. Share k
// belongs to enabled[k], which is why there may not be more shares than instances.
Instances Driver::LoadBalance(const std::string& project, const std::string& group_id,
                              const Instances& enabled, const json& tables) {
  Instances out;
  const std::size_t count = tables.is_array() ? tables.size() : 0;
  std::map<DeviceKey, std::vector<std::string>> devices;
  const auto shares = BalancedShares(enabled.size(), count);
  for (std::size_t k = 0; k < shares.size(); ++k) {
    Instance share = enabled[k];
    share.tables = json::array();
    for (std::size_t t = shares[k].first; t < shares[k].second; ++t) {
      const json& table = tables[t];
      share.tables.push_back(table);
      for (const auto& device : DevicesOf(table)) {
        devices[{TextOf(table, "id"), TextOf(device, "id")}].push_back(share.id);
      }
    }
    out.push_back(std::move(share));
  }
  MapGroup(project, group_id, std::move(devices));
  return out;
}

// Each enabled instance gets the full table list, so a device maps to all of their ids: with
// instances a and b, device (t1, d1) maps to [a, b]. With no enabled instance the map is empty and
// MapGroup clears what the group had.
Instances Driver::All(const std::string& project, const std::string& group_id,
                      const Instances& enabled, const json& tables) {
  Instances out;
  std::map<DeviceKey, std::vector<std::string>> devices;
  for (const auto& instance : enabled) {
    Instance share = instance;
    share.tables = tables.is_array() ? tables : json::array();
    for (const auto& table : share.tables) {
      for (const auto& device : DevicesOf(table)) {
        devices[{TextOf(table, "id"), TextOf(device, "id")}].push_back(share.id);
      }
    }
    out.push_back(std::move(share));
  }
  MapGroup(project, group_id, std::move(devices));
  return out;
}

// Replaces the group's device mapping by comparing it with the previous one. If the group served
// (t1, d1) and (t1, d2) and now serves (t1, d2), then d1 is set to an empty list and d2 gets its
// new ids.
void Driver::MapGroup(const std::string& project, const std::string& group_id,
                      std::map<DeviceKey, std::vector<std::string>> devices) {
  std::set<DeviceKey> now;
  for (const auto& [key, ids] : devices) now.insert(key);
  std::set<DeviceKey> before;
  {
    std::lock_guard lock(mapped_mu_);
    auto& mapped = mapped_[{project, group_id}];
    // `now` is copied, not moved, because the loop below still looks devices up in it. For a group
    // seen for the first time `before` is empty and nothing is cleared.
    before = std::exchange(mapped, now);
  }
  // Devices the group no longer serves lose their instances; the others get the new ones.
  for (const auto& key : before) {
    if (!now.contains(key)) cache_.Replace(project, key.first, key.second, {});
  }
  for (auto& [key, ids] : devices) {
    cache_.Replace(project, key.first, key.second, std::move(ids));
  }
}

// Looks a device up for one running instance: the instance's record gives the group id that the
// platform query needs. The device is mapped to the instance only after it has passed the
// off/disable check, so a refused device adds nothing to cache_.
asio::awaitable<Result<json>> Driver::FindDevice(Ctx ctx, std::string project,
                                                 std::string driver_id, std::string service_id,
                                                 std::string table_id, std::string device_id) {
  auto instance = co_await instances_.GetRecord(ctx, project, service_id);
  if (!instance) co_return Fail(std::move(instance.error()));
  if (instance->group_id.empty()) co_return Fail(Error("驱动实例组id为空"));
  json device;
  Status found = co_await api_.FindDevice(ctx, project, std::move(driver_id), instance->group_id,
                                          table_id, device_id, platform::Into(device));
  if (!found) co_return Fail(std::move(found.error()));
  // Only a JSON true counts: an absent flag, a text "true" or a number 1 leaves the device usable.
  auto flag = [&device](const char* key) {
    auto it = device.is_object() ? device.find(key) : device.end();
    return device.is_object() && it != device.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag("off") || flag("disable")) co_return Fail(Error("设备禁用或断电"));
  // A failed cache write is logged and the device is still returned, since the lookup itself
  // succeeded.
  if (Status added = cache_.Set(project, table_id, device_id, service_id); !added) {
    log::Debug(ctx, "保存驱动实例与设备映射关系错误,表:**{}**,设备:**{}**,驱动实例:{},错误:{}",
               table_id, device_id, service_id, added.error().Text());
  }
  co_return device;
}

std::vector<std::string> Driver::DeviceInstances(const std::string& project,
                                                 const std::string& table_id,
                                                 const std::string& device_id) {
  return cache_.Get(project, table_id, device_id);
}

// Picks the first instance in the group that is not disabled; when there is none, the answer is a
// 400 error, not an empty id.
asio::awaitable<Result<std::string>> Driver::DebugInstance(Ctx ctx, std::string project,
                                                           std::string group_id) {
  auto group = co_await instances_.QueryOneOrClusterInstance(std::move(ctx), std::move(project),
                                                             std::move(group_id));
  if (!group) co_return Fail(std::move(group.error()));
  for (const auto& instance : *group) {
    if (!instance.disable) co_return instance.id;
  }
  co_return Fail(New400Response(link::kCodeServiceNotFound, "未找到运行的驱动服务"));
}

// The callers waiting for one reload of a group. The first of them runs it (woken with nullopt),
// the others get its outcome. Filled while the round is the group's next one (under reloads_mu_),
// read only once it has been taken off.
struct Driver::ReloadRound {
  std::vector<OneShot<std::optional<Status>>> waiters;
  bool from_start_stream = false;  // one of the callers is a start stream (origin "grpc")
};

// Runs one reload per group at a time and merges the callers that arrive meanwhile. While A runs,
// B and C join the next round; when A ends, B is woken to run it and C receives B's outcome. They
// cannot share A's outcome, because A may have read the instances and tables before they asked.
asio::awaitable<Status> Driver::Reload(Ctx ctx, std::string origin, std::string project,
                                       std::string group_id) {
  const auto key = std::make_pair(project, group_id);
  bool from_start_stream = origin == "grpc";
  std::shared_ptr<ReloadRound> round;  // null: this caller runs at once, for itself alone
  std::optional<OneShot<std::optional<Status>>> slot;
  {
    std::lock_guard lock(reloads_mu_);
    GroupReloads& reloads = reloads_[key];
    if (!reloads.running) {
      reloads.running = true;
    } else {
      if (!reloads.next) reloads.next = std::make_shared<ReloadRound>();
      round = reloads.next;
      slot.emplace();
      // The round gets a copy of the slot and this caller waits on its own; the wake-up relies on
      // both standing for the same one-shot.
      round->waiters.push_back(*slot);
      round->from_start_stream = round->from_start_stream || from_start_stream;
    }
  }
  if (slot) {
    // Within the caller's Ctx: a caller that stops waiting leaves the round, which runs for the
    // others (HandOn passes the turn on past a waiter that has left).
    auto woke = co_await slot->Wait(ctx);
    if (!woke) co_return Fail(std::move(woke.error()));
    if (woke->has_value()) co_return std::move(**woke);
    // Read again after the wake-up, since a start stream may have joined after this caller.
    // Without it, a runner of another origin would not record the start errors that the stream
    // needs. The round has been taken off by now, so nobody writes to it.
    from_start_stream = round->from_start_stream;
  }

  Status done;
  metrics::Stopwatch watch;
  // An exception becomes a failed Status so that HandOn is still reached. Otherwise the group
  // would stay marked as running and later callers would queue behind a reload that is already
  // over.
  try {
    done = co_await ReloadNow(ctx, from_start_stream, project, group_id);
  } catch (const std::exception& e) {
    done = Fail(Errorf("重载错误,{}", e.what()));
  }
  // Counted once per run, under the origin of the caller that ran it; callers who just receive the
  // outcome add nothing.
  metrics::Reload(origin, done.has_value(), watch.Seconds());

  // The others of this round get its outcome (the runner's own slot has settled: Set skips it).
  if (round) {
    for (auto& waiter : round->waiters) waiter.Set(done);
  }
  HandOn(key);
  co_return done;
}

// Called by the caller that holds the group's turn, so the entry for `key` exists. `running` stays
// set while the turn passes on, which keeps new callers queueing instead of starting a second
// reload.
void Driver::HandOn(const std::pair<std::string, std::string>& key) {
  while (true) {
    std::shared_ptr<ReloadRound> next;
    {
      std::lock_guard lock(reloads_mu_);
      auto it = reloads_.find(key);
      // Taking the round off closes it: the moved-from pointer is null, so a caller arriving from
      // here on opens a new round, and the waiters can be walked without the lock.
      next = std::move(it->second.next);
      if (!next) {
        // Erased under the same lock that found no next round. A caller either joined before this
        // and was seen, or comes after it, finds no running reload and starts at once.
        reloads_.erase(it);
        return;
      }
    }
    // The first waiter still waiting runs the next round; when every one has left, that round is
    // over at once and the one after it (if any) is next.
    for (auto& waiter : next->waiters) {
      // Set returns false for a waiter that has already settled. Once one accepts the turn, that
      // caller runs the reload and calls HandOn itself.
      if (waiter.Set(std::nullopt)) return;
    }
  }
}

asio::awaitable<Status> Driver::ReloadNow(Ctx ctx, bool from_start_stream, std::string project,
                                          std::string group_id) {
  auto group = co_await instances_.QueryInstance(ctx, project, group_id);
  if (!group) co_return Fail(std::move(group.error()));
  // Copied before the group is moved into ReloadQueried, because the error record below still
  // needs it. A failure of the instance query itself is returned unrecorded, as no driver type is
  // known then.
  const std::string driver_type = group->front().driver_type;
  Status done = co_await ReloadQueried(ctx, project, group_id, std::move(*group));
  if (!done && from_start_stream) {
    RecordStartErrors(ctx, project, driver_type, done.error().Text());
  }
  co_return done;
}

asio::awaitable<Status> Driver::ReloadQueried(Ctx ctx, std::string project, std::string group_id,
                                              Instances group) {
  const Instance& first = group.front();
  auto tables = co_await Query(ctx, project, first.driver_type, group_id, first.distributed);
  if (!tables) co_return Fail(std::move(tables.error()));
  // The schedule is set up before the reload, and a failure here ends the call before any start
  // request is sent.
  if (Status scheduled = AutoReload(ctx, project, group_id, group, *tables); !scheduled) {
    co_return Fail(WrapWithCode(scheduled.error(), kCodeAutoReload));
  }
  // Computed in a statement of its own, since `group` is moved in the call below. It sees the
  // whole group, so an instance that is not connected can still supply the device configuration.
  json device = GroupDevice(group);
  co_return co_await ReloadGroup(std::move(ctx), std::move(project), std::move(group_id),
                                 std::move(group), std::move(device), std::move(*tables));
}

// Adds the error to each service of the project whose driver id matches, whichever group it
// belongs to.
void Driver::RecordStartErrors(const Ctx& ctx, const std::string& project,
                               const std::string& driver_type, const std::string& text) {
  for (const auto& service : link_.FindDriverService(ctx, project)) {
    if (service.meta.driver_id != driver_type) continue;
    link_.AddDriverError(project, service.meta.service_id,
                         link::DriverErrorItem{link::DriverErrorCode::kStart, text});
  }
}

// Keeps the connected instances, gives them the group's device configuration and assigns tables by
// mode. Disabled instances are kept apart from the sharing but are still sent a start request,
// with no tables. It fails when the group is empty or none of its instances is connected.
asio::awaitable<Status> Driver::ReloadGroup(Ctx ctx, std::string project, std::string group_id,
                                            Instances group, json device, json tables) {
  if (group.empty())
    co_return Fail(FailWithCode(kCodeNoRunningInstance, "查询的可用驱动实例列表都为空"));
  std::set<std::string> connected;
  for (const auto& service : link_.FindDriverService(ctx, project)) {
    connected.insert(service.meta.service_id);
  }
  // Read before the loop, which moves instances out of `group`.
  const std::string mode = group.front().distributed;
  Instances enabled;
  Instances disabled;
  for (auto& instance : group) {
    if (!connected.contains(instance.id)) continue;
    if (device.is_null()) {
      instance.device.reset();
    } else {
      instance.device = device;
    }
    (instance.disable ? disabled : enabled).push_back(std::move(instance));
  }
  if (enabled.empty() && disabled.empty()) {
    co_return Fail(FailWithCode(kCodeNoRunningInstance, "查询的可用驱动实例列表都为空"));
  }
  Instances assignment;
  // Lazy instances get the tables without a call to MapGroup; their devices enter cache_ through
  // FindDevice. "customized" matches no branch, so its enabled instances get no start request
  // here, and any other mode, an empty one included, is load balanced.
  if (mode == "lazy") {
    for (auto& instance : enabled) {
      instance.tables = tables.is_array() ? tables : json::array();
      assignment.push_back(std::move(instance));
    }
  } else if (mode == "all") {
    assignment = All(project, group_id, enabled, tables);
  } else if (mode != "customized") {
    assignment = LoadBalance(project, group_id, enabled, tables);
  }
  for (auto& instance : disabled) {
    instance.tables = json::array();
    assignment.push_back(std::move(instance));
  }
  co_return co_await ReloadData(std::move(ctx), std::move(project), std::move(assignment));
}

// Encodes the configuration of each instance before sending anything, so one that cannot be
// encoded stops the call with no request sent. An empty assignment is a success.
asio::awaitable<Status> Driver::ReloadData(Ctx ctx, std::string project, Instances assignment) {
  if (assignment.empty()) co_return Status{};
  std::vector<link::StartRequest> requests;
  requests.reserve(assignment.size());
  for (auto& instance : assignment) {
    if (!instance.tables.is_array()) instance.tables = json::array();
    auto config = EncodeJson(instance.ToJson());
    if (!config) co_return Fail(WrapWithCode(config.error(), kCodeEncodeConfig));
    requests.push_back({project, instance.id, std::move(*config)});
  }
  // The start requests run side by side, tasks of a group of this call's own, under one
  // cancellation: the first failure ends the waits of the others. The call awaits the group's end
  // whatever happens, so no request outlives it.
  auto executor = co_await asio::this_coro::executor;
  TaskGroup fan_out("start requests", executor, ctx);
  auto first = std::make_shared<FirstFailure>();
  for (auto& request : requests) {
    // Built before the request is moved into its task, which takes the service name with it.
    std::string what = fmt::format("start request of {}", request.service);
    Spawn(fan_out, fan_out.Context(),
          StartOne(fan_out.Context(), std::move(request), first, fan_out), what);
  }
  co_await fan_out.Wait();
  std::lock_guard lock(first->mu);
  if (first->error) co_return Fail(*first->error);
  co_return Status{};
}

// Sends one start request and, if it is the first to fail, stores the error and cancels the rest.
// `sent` stays empty when GrpcStart throws, so the exception's text is used and WrapResponse gets
// no inner error.
asio::awaitable<void> Driver::StartOne(Ctx ctx, link::StartRequest request,
                                       std::shared_ptr<FirstFailure> first, TaskGroup& fan_out) {
  const std::string id = request.service;
  std::optional<Status> sent;
  std::string why = "start request failed";
  try {
    sent = co_await link_.GrpcStart(ctx, std::move(request));
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (sent && *sent) co_return;
  std::lock_guard lock(first->mu);
  // The error is stored before Cancel is called, so failures that the cancellation itself causes
  // find it set and cannot replace the real cause.
  if (first->error) co_return;
  if (sent) why = sent->error().Text();
  auto data = std::make_shared<const json>(json{{"id", id}});
  first->error = WrapResponse(sent ? &sent->error() : nullptr, 400, kCodeStartFailed, data,
                              "执行实例 {} 重载错误,{}", id, why);
  fan_out.Cancel();
}

}  // namespace zolvex::driver

namespace zolvex::driver {

// Reduces an instance record to its group id. A record with an empty id counts as not found,
// although the query itself succeeded.
asio::awaitable<Result<link::InstanceInfo>> InstanceRecordLookup::Find(Ctx ctx,
                                                                       std::string project_id,
                                                                       std::string service_id) {
  auto record =
      co_await instances_.GetRecord(std::move(ctx), std::move(project_id), std::move(service_id));
  if (!record) co_return Fail(std::move(record.error()));
  if (record->id.empty()) co_return Fail(ErrNotFound());
  co_return link::InstanceInfo{record->group_id};
}

}  // namespace zolvex::driver
