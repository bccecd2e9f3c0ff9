#pragma once

// Discovery of one remote service through the etcd service registry (format: registry/instance.h
// and docs/registry.md): the instances under "<root>/<service>/", filtered by metadata, followed
// through a watch, and one gRPC channel per instance address handed out round-robin. When the
// watch ends (etcd went away, its revision was compacted), a coroutine on the executor Start was
// awaited on reads the registry again and watches from there, retrying with a back-off.
//
// This header pulls in gRPC and Boost.Asio; include it from .cc files and *_impl.h headers.

#include <grpcpp/channel.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "registry/instance.h"

namespace zolvex::etcd {
class Client;
}  // namespace zolvex::etcd

namespace zolvex::registry {

// Makes the channel to one address ("host:port").
using ChannelFactory = std::function<std::shared_ptr<grpc::Channel>(const std::string& address)>;

struct DiscoveryOptions {
  std::string root{kRoot};
  std::string service;
  std::map<std::string, std::string> filter;  // InstanceAllowed
  bool debug = false;                         // log the instances at debug level at each change
  std::chrono::seconds etcd_timeout{10};
  std::chrono::milliseconds initial_backoff{500};  // between attempts to read the registry again
  std::chrono::milliseconds max_backoff{10000};
};

// Thread-safe. Start once (the owner serialises it); Pick from any thread. The client must outlive
// the discovery. Destroying it stops the watch, cancels a re-read under way and waits for its end
// (not on an io thread; the executor Start was awaited on must still run); channels already handed
// out stay usable.
class Discovery {
 public:
  Discovery(etcd::Client& etcd, DiscoveryOptions options, ChannelFactory factory);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Reads the current instances (within `ctx` and the etcd time-out) and starts following changes.
  boost::asio::awaitable<Status> Start(Ctx ctx);

  // The next usable instance's channel, round-robin; an error when none is registered.
  Result<std::shared_ptr<grpc::Channel>> Pick();

  // The addresses in use, in order (for tests and log lines).
  std::vector<std::string> Addresses() const;

  struct State;  // shared with the discovery's coroutines and watch callbacks (discovery.cc)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zolvex::registry
