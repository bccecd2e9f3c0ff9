#pragma once

// The platform client over gRPC: what the service links behind the interface in platform/client.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/client.h"
#include "registry/instance.h"

namespace zolvex::etcd {
class Client;
}
namespace zolvex::config {
struct APIConfig;
}

namespace zolvex::platform {

// The reconnect back-off of a platform channel: the first retry after a connection attempt failed
// comes `initial` later, each next one up to twice as late, never later than `max`. A platform
// service that returns after an outage is used again within about `max`.
struct Reconnect {
  std::chrono::milliseconds initial{100};
  std::chrono::milliseconds max{1000};
};

// Settings of the client that are not configuration keys.
struct ClientOptions {
  // Root of the service registry keys ("<root>/<service>/<id>", docs/registry.md).
  std::string registry_root{registry::kRoot};
  // Time limit of the etcd reads at creation and when following the registry.
  std::chrono::seconds etcd_timeout{10};
  // The wall clock in Unix seconds (token expiry); null means the system clock.
  std::function<std::int64_t()> now;
  // Service.PlatformReconnectInitial / PlatformReconnectMax; 0 or less: the default.
  Reconnect reconnect;
};

struct NewClientResult {
  std::unique_ptr<Client> client;
  // Closes every opened connection and stops following the registry. Call it once, after the
  // last operation ended and before the etcd client goes away.
  std::function<void()> cleanup;
};

// Creates the client over `etcd` (which must outlive it) and the `API` settings. Reads the
// platform-wide configuration under `API.EtcdConfig` first: its `App.API` section fills the
// settings that `api` leaves empty (the service's own settings win). Errors: "查询配置中心错误,
// <cause>", "加载配置中心错误, <cause>", "配置解析错误, <cause>", "合并配置错误, <cause>",
// "复制配置错误, <cause>". Blocks on etcd: call it at start-up. No connection is opened here.
Result<NewClientResult> NewClient(etcd::Client& etcd, const config::APIConfig& api,
                                  ClientOptions options = {});

}  // namespace zolvex::platform
