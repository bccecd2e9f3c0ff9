#pragma once

// DriverInstanceModel: the record layer of driver instances on the generic store (table
// "driver_instance"): the id and name checks, the record operations and the listing with user
// details from the platform.
//
// Threading and Ctx as the store's (store/store.h); the model keeps no state of its own. Every
// error is status 400 with the codes named on each operation.

#include <cstdint>
#include <string>
#include <vector>

#include "records/driver_instance.h"
#include "store/store.h"

namespace zolvex::platform {
class Client;
}  // namespace zolvex::platform

namespace zolvex::instances {

namespace asio = boost::asio;

inline constexpr int kCodeIdEmpty = 130030011;      // "驱动实例编号为空"
inline constexpr int kCodeIdTaken = 130030012;      // "驱动实例编号已被占用"
inline constexpr int kCodeNameEmpty = 130030013;    // "驱动实例名称为空"
inline constexpr int kCodeIdCount = 130030014;      // counting ids failed
inline constexpr int kCodeNameCount = 130030015;    // counting names failed
inline constexpr int kCodeNameTaken = 130030016;    // "驱动实例名称已被占用"
inline constexpr int kCodeEmptyRecord = 130030017;  // "数据为空"
inline constexpr int kCodeListing = 130030019;      // the store's listing failed
inline constexpr int kCodeUser = 130030020;         // the platform's user lookup failed
inline constexpr int kCodeNoInstance = 130030027;   // "未查到对应的驱动实例"

struct InstanceListing {
  std::int64_t count = 0;  // as the store counts it (withCount / withoutBody), else 0
  std::vector<records::DriverInstanceSchema> items;
};

class DriverInstanceModel {
 public:
  // `store` and `api` outlive the model.
  DriverInstanceModel(store::Client& store, platform::Client& api) : store_(store), api_(api) {}

  // The trimmed id must not be empty (130030011, field "id") nor taken (130030012); a counting
  // failure is wrapped with 130030014.
  asio::awaitable<Status> CheckID(Ctx ctx, std::string project, std::string id);
  // The trimmed name must not be empty (130030013, field "name") nor used by another instance
  // than `id` (130030016); a counting failure is wrapped with 130030015.
  asio::awaitable<Status> CheckName(Ctx ctx, std::string project, std::string id, std::string name);

  // Stores the record; null fails with 130030017, an empty id gets a new one (written back).
  asio::awaitable<Status> Create(Ctx ctx, std::string project, records::DriverInstance* record);
  // Writes the record's set fields to row `id` (an unknown id changes nothing).
  asio::awaitable<Result<std::int64_t>> Update(Ctx ctx, std::string project, std::string id,
                                               records::DriverInstance record);
  // Writes every column to row `id`, inserting it when there is none.
  asio::awaitable<Result<std::int64_t>> Replace(Ctx ctx, std::string project, std::string id,
                                                records::DriverInstance record);
  asio::awaitable<Status> Delete(Ctx ctx, std::string project, std::string id);
  // The record; an unknown id yields a record with an empty id.
  asio::awaitable<Result<records::DriverInstance>> Get(Ctx ctx, std::string project,
                                                       std::string id);

  // The listing: "project" always holds "id" and "name" (so a listing without one returns only
  // these); "user"/"user.<key>" are answered from the platform's users (QueryUser with
  // {"id": [ids]}), the instance's "user" becoming that user or nothing. Store failure: 130030019;
  // platform failure: 130030020.
  asio::awaitable<Result<InstanceListing>> Query(Ctx ctx, std::string project,
                                                 store::QueryOption option);

 private:
  asio::awaitable<Result<std::int64_t>> CountWhere(Ctx ctx, std::string project,
                                                   nlohmann::json filter);

  store::Client& store_;
  platform::Client& api_;
};

}  // namespace zolvex::instances
