#pragma once

// DriverInstanceBase: the business object of driver instance records. Validates and stores them,
// reads one with its user's details, lists them (with container states from the operations
// service on request), deletes them together with their container, and selects a group's
// instances for the reloads, commands and debugging.
//
// Threading: shared by the HTTP handlers, the driver paths and the auto-reload jobs; keeps no
// state. Operations are coroutines that resume on the caller's executor. Every error is a status
// 400 response error with the codes given on the operations (instance_model.h for the model's).

#include <cstdint>
#include <string>
#include <vector>

#include "instances/instance_model.h"

namespace zolvex::ops {
class OperationsClient;
}  // namespace zolvex::ops

namespace zolvex::instances {

inline constexpr int kCodeDriverType = 130030008;  // "驱动类型不能为空"
inline constexpr int kCodeRunMode = 130030009;     // "运行模式不是[one,cluster,node]之一"
inline constexpr int kCodeDistributed = 130030010;  // "分配方式不是[all,average,customized]之一"
inline constexpr int kCodeStatesSign = 130030021;
inline constexpr int kCodeStatesDecode = 130030022;
inline constexpr int kCodeStatesRemote = 130030023;
inline constexpr int kCodeRemoveSign = 130030024;
inline constexpr int kCodeRemoveDecode = 130030025;
inline constexpr int kCodeRemoveRemote = 130030026;

// Which optional flags a partial update carries; the others keep their stored values.
struct UpdateFields {
  bool disable = true;
  bool is_driver_template = true;
};

// The validation of a new instance's fields before anything is stored: driver type, run mode and,
// for "one" and "cluster", the distribution. Pure.
Status CheckNewInstance(const records::DriverInstanceSchema& schema);

// The name of an instance's container: "<project>-<id>-<driverType>".
std::string ContainerName(const std::string& project, const records::DriverInstanceSchema& schema);

class DriverInstanceBase {
 public:
  // `model` and `ops` outlive the object.
  DriverInstanceBase(DriverInstanceModel& model, platform::Client& api, ops::OperationsClient& ops)
      : model_(model), api_(api), ops_(ops) {}

  // Fills an empty id and group id with new ids, checks the fields (CheckNewInstance, then the
  // id and the name), keeps `user_id` as the creator and stores the record. `schema` receives the
  // generated ids.
  asio::awaitable<Status> Create(Ctx ctx, std::string project, std::string user_id,
                                 records::DriverInstanceSchema* schema);
  // Writes the fields the schema carries (a non-empty name is checked first); `fields` says
  // whether the body carried "disable" and "isDriverTemplate". An unknown id changes nothing.
  asio::awaitable<Status> Update(Ctx ctx, std::string project, std::string id,
                                 records::DriverInstanceSchema schema, UpdateFields fields = {});
  // Writes every column (a non-empty name is checked first); a missing row is inserted. Without
  // "createTime" the stored creation time is kept.
  asio::awaitable<Status> Replace(Ctx ctx, std::string project, std::string id,
                                  records::DriverInstanceSchema schema);
  // The record with its full user record; unknown: ErrNotFound (100030002); user lookup: 130030020.
  asio::awaitable<Result<records::DriverInstanceSchema>> Get(Ctx ctx, std::string project,
                                                             std::string id);
  // The stored record alone (no user lookup); an unknown id yields a schema with an empty id.
  asio::awaitable<Result<records::DriverInstanceSchema>> GetRecord(Ctx ctx, std::string project,
                                                                   std::string id);
  // Deletes the row, then the container. Unknown: ErrNotFound. The row stays deleted when the
  // operations service fails (130030024-130030026, or its transport error).
  asio::awaitable<Status> Delete(Ctx ctx, std::string project, std::string id);
  // The listing of the model; with "project" {"state": 1} also each instance's "state" and
  // "version" from the container states (130030021-130030023).
  asio::awaitable<Result<InstanceListing>> Query(Ctx ctx, std::string project,
                                                 store::QueryOption option);

  // Every instance of the group (130030027 when none).
  asio::awaitable<Result<std::vector<records::DriverInstanceSchema>>> QueryInstance(
      Ctx ctx, std::string project, std::string group_id);
  // The group's instances whose run mode is not "node" (130030027 when none).
  asio::awaitable<Result<std::vector<records::DriverInstanceSchema>>> QueryOneOrClusterInstance(
      Ctx ctx, std::string project, std::string group_id);
  // The ids of the group's disabled instances (empty when none).
  asio::awaitable<Result<std::vector<std::string>>> QueryDisabledInstance(Ctx ctx,
                                                                          std::string project,
                                                                          std::string group_id);

 private:
  asio::awaitable<Status> AddStates(Ctx ctx, const std::string& project,
                                    std::vector<records::DriverInstanceSchema>& items);
  asio::awaitable<Result<std::vector<records::DriverInstanceSchema>>> Select(
      Ctx ctx, std::string project, nlohmann::json filter, nlohmann::json columns, bool business);

  DriverInstanceModel& model_;
  platform::Client& api_;
  ops::OperationsClient& ops_;
};

}  // namespace zolvex::instances
