#pragma once

// What the start stream needs besides the registry: the driver instance record of a connecting
// process (its group) and the reload of that group. The driver-instance and reload modules provide
// the real ones; until they are wired the service uses the Unconfigured* pair, which refuses every
// start stream.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::link {

// What the start stream reads of a driver instance record.
struct InstanceInfo {
  std::string group_id;
};

class InstanceLookup {
 public:
  virtual ~InstanceLookup() = default;
  // The record of instance `service_id` in `project_id`; an error when it cannot be read. Runs on
  // the Runtime; must not block it.
  virtual boost::asio::awaitable<Result<InstanceInfo>> Find(Ctx ctx, std::string project_id,
                                                            std::string service_id) = 0;
};

class GroupReloader {
 public:
  virtual ~GroupReloader() = default;
  // Reloads the driver-instance group `group_id` of `project_id`; `origin` names who asked
  // ("grpc" for the start stream). Runs on the Runtime; must not block it.
  virtual boost::asio::awaitable<Status> Reload(Ctx ctx, std::string origin, std::string project_id,
                                                std::string group_id) = 0;
};

// Fails every lookup with "instance store is not configured".
class UnconfiguredInstanceLookup final : public InstanceLookup {
 public:
  boost::asio::awaitable<Result<InstanceInfo>> Find(Ctx ctx, std::string project_id,
                                                    std::string service_id) override {
    co_return Fail(Error("instance store is not configured"));
  }
};

// Reloads nothing and succeeds (never reached while the lookup refuses).
class UnconfiguredGroupReloader final : public GroupReloader {
 public:
  boost::asio::awaitable<Status> Reload(Ctx ctx, std::string origin, std::string project_id,
                                        std::string group_id) override {
    co_return Status();
  }
};

}  // namespace zolvex::link
