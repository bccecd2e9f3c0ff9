#pragma once

// Endpoint texts of the configuration and of the cluster's member list, and the gRPC channel target
// built from them.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zolvex::etcd {

// Drops empty entries, the scheme "http://" and a trailing "/"; "https://" endpoints fail (the
// client speaks plain gRPC). An empty result is not an error here.
Result<std::vector<std::string>> NormalizeEndpoints(const std::vector<std::string>& endpoints);

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port" or "[v6]:port".
Result<HostPort> SplitHostPort(std::string_view endpoint);

struct ChannelTarget {
  std::string target;
  std::vector<std::string> unresolved;  // endpoints left out because their host did not resolve
};

// One endpoint: "dns:///host:port" (gRPC resolves and re-resolves it). Several: every address of
// every endpoint as one static list, "ipv4:a:p,b:p" (or "ipv6:[a]:p,..." when some host has no IPv4
// address), across which the channel fails over. Fails when no endpoint resolves, or when some
// hosts have only IPv4 and others only IPv6 addresses (one list holds one family).
Result<ChannelTarget> MakeChannelTarget(const std::vector<std::string>& endpoints);

}  // namespace zolvex::etcd
