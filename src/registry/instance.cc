/*
 * Converts service instances to etcd keys and JSON values and back, and works out which instances
 * to register or use. On the writing side, Registrar::Register calls ExpandInstances once, and
 * each resulting instance goes through InstanceKey and EncodeInstance. Reading runs the other way:
 * ParseInstance rebuilds the struct, from which GrpcAddress takes an address and whose metadata
 * InstanceAllowed can judge. The functions share no mutable state.
 */
#include "registry/instance.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/ids.h"
#include "common/json.h"

namespace zolvex::registry {
namespace {

constexpr std::string_view kGrpcScheme = "grpc://";

// Any colon in the host marks it as IPv6, so the host must come without brackets or port:
// "fd00::5" and "9090" give "[fd00::5]:9090".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Both views point into the endpoint text that was split, so they must not outlive it.
struct SchemeAndPort {
  std::string_view scheme;
  std::string_view port;  // empty when the address has none
};

// Splits "scheme://host:port" (the host possibly "[v6]"); nullopt without "://".
std::optional<SchemeAndPort> SplitEndpoint(std::string_view endpoint) {
  const auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  SchemeAndPort parts{endpoint.substr(0, sep), {}};
  const std::string_view address = endpoint.substr(sep + 3);
  const auto colon = address.rfind(':');
  const auto bracket = address.rfind(']');
  // Only a colon after the closing bracket starts a port: in "[::1]" the last colon (2) lies
  // before the bracket (4), so the port stays empty.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    parts.port = address.substr(colon + 1);
  }
  return parts;
}

}  // namespace

std::string EndpointUrl(std::string_view scheme, std::string_view host, int port) {
  return fmt::format("{}://{}", scheme, JoinHostPort(host, std::to_string(port)));
}

std::string ServicePrefix(std::string_view root, std::string_view name) {
  return fmt::format("{}/{}/", root, name);
}

std::string InstanceKey(std::string_view root, const ServiceInstance& instance) {
  return fmt::format("{}/{}/{}", root, instance.name, instance.id);
}

Result<std::string> EncodeInstance(const ServiceInstance& instance) {
  // Created as an object explicitly, since a default JSON value would be written as null when
  // there is no metadata.
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  for (const auto& [key, value] : instance.metadata) metadata[key] = value;
  nlohmann::ordered_json value = {
      {"id", instance.id},
      {"name", instance.name},
      {"version", instance.version},
      {"metadata", std::move(metadata)},
      {"endpoints", instance.endpoints},
  };
  return EncodeJson(value);
}

Result<ServiceInstance> ParseInstance(std::string_view value) {
  auto doc = ParseJson(value);
  if (!doc) return Fail(Errorf("registry value: {}", doc.error().Text()));
  if (!doc->is_object()) return Fail(Error("registry value is not an object"));
  auto text = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ServiceInstance instance{text("id"), text("name"), text("version"), {}, {}};
  if (auto it = doc->find("metadata"); it != doc->end() && it->is_object()) {
    for (const auto& [key, item] : it->items()) {
      // dump() would put quotes around a string, so strings are taken as they are; the number 10
      // becomes "10".
      instance.metadata[key] = item.is_string() ? item.get<std::string>() : item.dump();
    }
  }
  if (auto it = doc->find("endpoints"); it != doc->end() && it->is_array()) {
    for (const auto& endpoint : *it) {
      if (endpoint.is_string()) instance.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  return instance;
}

std::string GrpcAddress(const ServiceInstance& instance) {
  for (const auto& endpoint : instance.endpoints) {
    if (endpoint.starts_with(kGrpcScheme) && endpoint.size() > kGrpcScheme.size()) {
      return endpoint.substr(kGrpcScheme.size());
    }
  }
  return {};
}

std::vector<ServiceInstance> ExpandInstances(const ServiceInstance& primary,
                                             const std::vector<Endpoint>& extra) {
  std::string_view http_port;
  std::string_view grpc_port;
  for (const auto& endpoint : primary.endpoints) {
    const auto parts = SplitEndpoint(endpoint);
    if (!parts || parts->port.empty()) continue;
    if (parts->scheme == "http" || parts->scheme == "https") http_port = parts->port;
    if (parts->scheme == "grpc") grpc_port = parts->port;
  }
  std::vector<ServiceInstance> instances{primary};
  for (const auto& item : extra) {
    if (item.host.empty()) continue;
    // Every call draws new ids and therefore new keys, so the registrar stores the expanded list
    // and reuses it when registering again.
    ServiceInstance instance{NewUuid(), primary.name, primary.version, item.metadata, {}};
    if (!http_port.empty()) {
      instance.endpoints.push_back("http://" + JoinHostPort(item.host, http_port));
    }
    if (!grpc_port.empty()) {
      instance.endpoints.push_back("grpc://" + JoinHostPort(item.host, grpc_port));
    }
    instances.push_back(std::move(instance));
  }
  return instances;
}

bool InstanceAllowed(const std::map<std::string, std::string>& filter,
                     const std::map<std::string, std::string>& metadata) {
  if (filter.empty()) return true;
  // Without this check the loop below would have nothing to reject and would admit the instance.
  if (metadata.empty()) return false;
  for (const auto& [key, value] : metadata) {
    auto it = filter.find(key);
    if (it == filter.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace zolvex::registry
