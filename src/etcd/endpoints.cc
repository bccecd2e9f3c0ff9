/*
 * Turns configured endpoint texts into the target string for a gRPC channel. NormalizeEndpoints
 * trims the raw entries, and MakeChannelTarget takes entries in that trimmed form, checking each
 * through SplitHostPort before any name is looked up. A lone endpoint is passed on by name, while
 * several are resolved here, sorted by address family and joined into one list. Nothing is kept
 * between calls, but the lookups block the calling thread.
 */
#include "etcd/endpoints.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zolvex::etcd {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

struct Addresses {
  std::vector<std::string> v4;  // "a.b.c.d:port"
  std::vector<std::string> v6;  // "[addr]:port"
};

// Linear scan that keeps the first occurrence, so addresses stay in the order they were found.
void AddUnique(std::vector<std::string>& list, std::string item) {
  for (const auto& existing : list) {
    if (existing == item) return;
  }
  list.push_back(std::move(item));
}

// Blocking name resolution (getaddrinfo); an empty result when the host does not resolve.
Addresses Resolve(const HostPort& hp) {
  Addresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may return the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
      AddUnique(out.v4, fmt::format("{}:{}", text, hp.port));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
      AddUnique(out.v6, fmt::format("[{}]:{}", text, hp.port));
    }
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

Result<std::vector<std::string>> NormalizeEndpoints(const std::vector<std::string>& endpoints) {
  std::vector<std::string> out;
  for (std::string_view ep : endpoints) {
    if (ep.starts_with(kHttps)) {
      return Fail(Errorf("etcd endpoint {}: https is not supported, use http", ep));
    }
    if (ep.starts_with(kHttp)) ep.remove_prefix(kHttp.size());
    if (ep.ends_with('/')) ep.remove_suffix(1);
    if (!ep.empty()) out.emplace_back(ep);
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view endpoint) {
  auto bad = [&] { return Fail(Errorf("etcd endpoint {}: want host:port", endpoint)); };
  std::string_view host;
  std::string_view port;
  if (endpoint.starts_with('[')) {
    auto close = endpoint.find(']');
    // The size test must come before the index. For "[::1]:2379", close is 4, so the host is the 3
    // characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= endpoint.size() ||
        endpoint[close + 1] != ':') {
      return bad();
    }
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    auto colon = endpoint.rfind(':');
    // First and last colon differ when there is more than one, as in "::1:2379" (0 and 3).
    if (colon == std::string_view::npos || endpoint.find(':') != colon) return bad();
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  if (host.empty() || port.empty() ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return bad();
  }
  return HostPort{std::string(host), std::string(port)};
}

Result<ChannelTarget> MakeChannelTarget(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return Fail(Errorf("no available endpoints"));
  // Checking everything first lets the loop below dereference SplitHostPort's result without a
  // test.
  for (const auto& ep : endpoints) {
    if (auto hp = SplitHostPort(ep); !hp) return Fail(hp.error());
  }
  if (endpoints.size() == 1) return ChannelTarget{"dns:///" + endpoints.front(), {}};

  ChannelTarget out;
  std::vector<Addresses> resolved;
  for (const auto& ep : endpoints) {
    Addresses addrs = Resolve(*SplitHostPort(ep));
    if (addrs.v4.empty() && addrs.v6.empty()) {
      out.unresolved.push_back(ep);
    } else {
      resolved.push_back(std::move(addrs));
    }
  }
  if (resolved.empty()) {
    return Fail(Errorf("no etcd endpoint resolves: {}", fmt::join(endpoints, ",")));
  }
  // Only hosts that resolved count here. A dual-stack host beside an IPv6-only one gives all_v4
  // false and all_v6 true, so the first host's IPv4 addresses are left out. If both hold, IPv4
  // wins.
  bool all_v4 = true;
  bool all_v6 = true;
  for (const auto& addrs : resolved) {
    all_v4 = all_v4 && !addrs.v4.empty();
    all_v6 = all_v6 && !addrs.v6.empty();
  }
  if (!all_v4 && !all_v6) {
    return Fail(
        Errorf("etcd endpoints {} mix IPv4-only and IPv6-only hosts", fmt::join(endpoints, ",")));
  }
  std::vector<std::string> list;
  for (auto& addrs : resolved) {
    // Deduplicates across endpoints too, since two names may lead to the same address and port.
    for (auto& a : all_v4 ? addrs.v4 : addrs.v6) AddUnique(list, std::move(a));
  }
  out.target = fmt::format("{}:{}", all_v4 ? "ipv4" : "ipv6", fmt::join(list, ","));
  return out;
}

}  // namespace zolvex::etcd
