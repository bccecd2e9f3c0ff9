#pragma once

// The service registry's record format (docs/registry.md): one etcd key
// "<root>/<name>/<id>" per service instance, its value the compact JSON object
// {"id","name","version","metadata","endpoints"}. Other services read and write these entries, so
// the format is kept exactly; this file is the only place that writes or reads it.
//
// Pure functions, thread-safe.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zolvex::registry {

// The root under which every service registers.
inline constexpr std::string_view kRoot = "/microservices";

struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;  // "scheme://host:port"

  bool operator==(const ServiceInstance&) const = default;
};

// One more address under which the service is registered (an item of the configured `Endpoints`).
struct Endpoint {
  std::map<std::string, std::string> metadata;
  std::string host;  // empty: the item is skipped
};

// "<scheme>://<host>:<port>", the host in square brackets when it contains ":".
std::string EndpointUrl(std::string_view scheme, std::string_view host, int port);

// "<root>/<name>/": the prefix of every instance of one service.
std::string ServicePrefix(std::string_view root, std::string_view name);

// "<root>/<name>/<id>".
std::string InstanceKey(std::string_view root, const ServiceInstance& instance);

// The registry value: compact JSON (common/json.h), keys in the order id, name, version, metadata,
// endpoints; metadata is {} when empty.
Result<std::string> EncodeInstance(const ServiceInstance& instance);

// Reads a registry value written by any service. Lenient where peers differ: a missing field is
// empty, a metadata value that is not a text becomes its JSON text, an endpoint that is not a text
// is skipped. Fails when the value is not a JSON object.
Result<ServiceInstance> ParseInstance(std::string_view value);

// "host:port" of the instance's first "grpc://" endpoint; empty when it has none.
std::string GrpcAddress(const ServiceInstance& instance);

// The instances registered for `primary`: the primary first, then one per item of `extra` with a
// non-empty host (a new UUID, the same name and version, the item's metadata, "http" and "grpc"
// endpoints on the item's host at the primary's ports). The port of the last "http"/"https"
// endpoint of the primary and of its last "grpc" endpoint count; a scheme the primary has no
// endpoint with a port for is left out.
std::vector<ServiceInstance> ExpandInstances(const ServiceInstance& primary,
                                             const std::vector<Endpoint>& extra);

// Whether an instance with `metadata` may be used under `filter`: every instance when the filter is
// empty; otherwise only instances with metadata of their own, every key of which the filter holds
// with the same value.
bool InstanceAllowed(const std::map<std::string, std::string>& filter,
                     const std::map<std::string, std::string>& metadata);

}  // namespace zolvex::registry
