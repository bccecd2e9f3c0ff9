#pragma once

// What the start stream needs, over the driver instances and Driver: the instance record of a
// connecting process and the reload of its group.

#include "driver/driver.h"
#include "link/start_hooks.h"

namespace zolvex::driver {

// Reads the instance record; an unknown id is the not-found error (100030002).
class InstanceRecordLookup final : public link::InstanceLookup {
 public:
  explicit InstanceRecordLookup(instances::DriverInstanceBase& instances) : instances_(instances) {}
  asio::awaitable<Result<link::InstanceInfo>> Find(Ctx ctx, std::string project_id,
                                                   std::string service_id) override;

 private:
  instances::DriverInstanceBase& instances_;
};

// Driver::Reload.
class DriverGroupReloader final : public link::GroupReloader {
 public:
  explicit DriverGroupReloader(Driver& driver) : driver_(driver) {}
  asio::awaitable<Status> Reload(Ctx ctx, std::string origin, std::string project_id,
                                 std::string group_id) override {
    co_return co_await driver_.Reload(std::move(ctx), std::move(origin), std::move(project_id),
                                      std::move(group_id));
  }

 private:
  Driver& driver_;
};

}  // namespace zolvex::driver
