#pragma once

// Driver: the central business object around connected driver processes. This part of it decides
// which process serves which device and pushes a group's configuration to its processes:
//
// - Query: a group's tables and devices from the platform (disabled and powered-off devices
//   dropped except in "lazy" mode);
// - LoadBalance / All: the splits of a group's tables among its enabled running instances, which
//   also fill the device map;
// - FindDevice: one device for a driver process that asks for it (maps it to that process);
// - DeviceInstances: the device map's instances of a device (the first serves commands);
// - DebugInstance: the instance that debugging and HTTP forwarding address in a group;
// - Reload / ReloadGroup / ReloadData: the reload of a group, its distribution, and the start
//   requests (in parallel, sharing one cancellation);
// - AutoReload: the group's schedule on the service cron, whose ticks reload the group when its
//   device configuration or tables changed.
//
// The device map follows each reload of a group: the group's devices get exactly the instances of
// the new assignment ("all": every instance, in list order), so that commands never go to a
// process that no longer serves the device. FindDevice only adds.
//
// Threading: shared by every request, driver call, start stream and cron job; thread-safe.
// Operations are coroutines that resume on the caller's executor; the device map and the
// schedules are guarded by their own locks, never held across a wait. The instance base, the
// platform client, the link and the cron scheduler outlive the object; its destructor removes the
// jobs it scheduled.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "driver/driver_cache.h"
#include "records/driver_instance.h"

namespace zolvex::instances {
class DriverInstanceBase;
}  // namespace zolvex::instances
namespace zolvex::platform {
class Client;
}  // namespace zolvex::platform
namespace zolvex {
class TaskGroup;
}  // namespace zolvex
namespace zolvex::link {
class DriverLink;
struct StartRequest;
}  // namespace zolvex::link
namespace zolvex::cron {
class CustomCron;
}  // namespace zolvex::cron

namespace zolvex::driver {

namespace asio = boost::asio;

inline constexpr int kCodeNoRunningInstance = 130010014;  // "查询的可用驱动实例列表都为空"
inline constexpr int kCodeTableQuery = 130010019;         // the platform's table query failed
inline constexpr int kCodeEncodeConfig = 130010024;       // a start configuration not encodable
inline constexpr int kCodeStartFailed = 130010031;        // "执行实例 %s 重载错误,%s"
inline constexpr int kCodeAutoReload = 130010050;         // scheduling the auto reload failed

using Instance = records::DriverInstanceSchema;
using Instances = std::vector<Instance>;

// A group's device configuration: the "device" of its last one/cluster instance; null when none.
nlohmann::json GroupDevice(const Instances& group);

struct DriverOptions {
  // Time limit of one auto-reload tick (Service.Timeout).
  std::chrono::seconds tick_timeout{60};
};

class Driver {
 public:
  Driver(instances::DriverInstanceBase& instances, platform::Client& api, link::DriverLink& link,
         cron::CustomCron& cron, DriverOptions options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The group's tables (`query`): "lazy" asks for the tables without filtering, every other mode
  // for the tables with their devices, dropping disabled and powered-off ones. A platform error is
  // wrapped with 130010019.
  asio::awaitable<Result<nlohmann::json>> Query(Ctx ctx, std::string project,
                                                std::string driver_type, std::string group_id,
                                                std::string mode);

  // The balanced split (`loadBalance`) and the full split (`all`) of `tables` among `enabled` (in
  // list order); each entry is a copy of the instance with its "tables". They set the group's
  // devices in the device map.
  Instances LoadBalance(const std::string& project, const std::string& group_id,
                        const Instances& enabled, const nlohmann::json& tables);
  Instances All(const std::string& project, const std::string& group_id, const Instances& enabled,
                const nlohmann::json& tables);

  // The device `device_id` of table `table_id` for the process `service_id` (its instance's group),
  // mapped to that process. Errors: the record store's, "驱动实例组id为空", the platform client's,
  // "设备禁用或断电".
  asio::awaitable<Result<nlohmann::json>> FindDevice(Ctx ctx, std::string project,
                                                     std::string driver_id, std::string service_id,
                                                     std::string table_id, std::string device_id);
  // The instances serving a device, in order (the first serves commands); empty: none.
  std::vector<std::string> DeviceInstances(const std::string& project, const std::string& table_id,
                                           const std::string& device_id);
  // The first enabled one/cluster instance of the group: 130030027 without any, 130010012 when
  // all are disabled.
  asio::awaitable<Result<std::string>> DebugInstance(Ctx ctx, std::string project,
                                                     std::string group_id);

  // Reloads the group: reads its instances and tables, reschedules its auto reload (130010050 on
  // failure, nothing sent) and distributes and sends. Origin "grpc" (a start stream) records a
  // failure after the instance read as a Start error for every connected process of the group's
  // driver type.
  //
  // Reloads of one group never overlap: one asked for while another runs waits for it, and all
  // that were asked for meanwhile are answered by one reload that starts when it ends. So every
  // process's last configuration comes from the group's last reload (two reloads sending at once
  // could leave a process with the older one), and a storm of processes connecting costs a few
  // reloads of the group, not one each.
  asio::awaitable<Status> Reload(Ctx ctx, std::string origin, std::string project,
                                 std::string group_id);
  // Distribution and sending (`reload`) to the connected instances of `group` (130010014 when
  // none is connected). `device` is the group's device configuration (null: none).
  asio::awaitable<Status> ReloadGroup(Ctx ctx, std::string project, std::string group_id,
                                      Instances group, nlohmann::json device,
                                      nlohmann::json tables);
  // Sends each instance its configuration (`reloadData`), all at once; the first failure cancels
  // the others and is answered as 130010031 (template data {"id": instance id}).
  asio::awaitable<Status> ReloadData(Ctx ctx, std::string project, Instances assignment);

  // (Re)schedules the group's auto reload (`autoReload`) from its last one/cluster instance; the
  // tables are the baseline. Errors: the "autoReload" or "device" object unreadable, the cron
  // expression refused.
  Status AutoReload(const Ctx& ctx, const std::string& project, const std::string& group_id,
                    const Instances& group, const nlohmann::json& tables);
  // Whether the group has an auto-reload job now.
  bool HasAutoReload(const std::string& project, const std::string& group_id);

 private:
  // The schedule of one group: its lock makes rescheduling serial; `entry` is the current job (0:
  // none).
  struct Schedule {
    std::mutex mu;
    std::int64_t entry = 0;
  };
  // What a group's job works on: captured when it is scheduled; the baselines move on after each
  // successful auto reload.
  struct JobState {
    std::string project;
    std::string group_id;
    Instances group;
    std::mutex mu;
    nlohmann::json device;  // baseline device schema
    nlohmann::json tables;  // baseline tables
  };
  // The reloads of one group: whether one runs, and the round that runs after it (those who asked
  // meanwhile). Rounds are defined in driver.cc.
  struct ReloadRound;
  struct GroupReloads {
    bool running = false;
    std::shared_ptr<ReloadRound> next;
  };
  // The first failure of a reload's start requests.
  struct FirstFailure {
    std::mutex mu;
    std::optional<Error> error;
  };
  asio::awaitable<void> Tick(std::shared_ptr<JobState> state, Ctx cron_ctx);
  // Passes the group's turn to the next round's first waiter still waiting (or ends the turns).
  void HandOn(const std::pair<std::string, std::string>& key);
  // One start request of ReloadData; a failure is recorded in `first` and cancels `fan_out`.
  asio::awaitable<void> StartOne(Ctx ctx, link::StartRequest request,
                                 std::shared_ptr<FirstFailure> first, TaskGroup& fan_out);
  // One reload of the group (Reload without the serialisation).
  asio::awaitable<Status> ReloadNow(Ctx ctx, bool from_start_stream, std::string project,
                                    std::string group_id);
  asio::awaitable<Status> ReloadQueried(Ctx ctx, std::string project, std::string group_id,
                                        Instances group);
  void MapGroup(const std::string& project, const std::string& group_id,
                std::map<std::pair<std::string, std::string>, std::vector<std::string>> devices);
  void RecordStartErrors(const Ctx& ctx, const std::string& project, const std::string& driver_type,
                         const std::string& text);

  instances::DriverInstanceBase& instances_;
  platform::Client& api_;
  link::DriverLink& link_;
  cron::CustomCron& cron_;
  DriverOptions options_;
  DriverCache cache_;

  // The devices each group's last reload mapped: (project, group) -> (table, device).
  std::mutex mapped_mu_;
  std::map<std::pair<std::string, std::string>, std::set<std::pair<std::string, std::string>>>
      mapped_;
  // The groups with a reload running, by (project, group).
  std::mutex reloads_mu_;
  std::map<std::pair<std::string, std::string>, GroupReloads> reloads_;
  // The auto-reload schedules by (project, group); created on a group's first reload.
  std::mutex schedules_mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Schedule>> schedules_;
};

}  // namespace zolvex::driver
