#pragma once

// Discovery of one remote service through the etcd service registry (docs/registry.md): the
// instances under "<root>/<service>/", filtered by metadata, followed through a watch, and one gRPC
// channel per instance address handed out round-robin.
//
// Internal to the platform module (pulls in gRPC).

#include <grpcpp/channel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// clang-format off
#include <utility>  // before Boost.Asio 1.74's awaitable.hpp, which uses std::exchange unincluded
// clang-format on
#include <boost/asio/awaitable.hpp>

#include "common/ctx.h"
#include "common/error.h"
#include "config/config.h"
#include "etcd/client.h"

namespace zolvex::platform {

namespace asio = boost::asio;

// One registry entry as this client reads it.
struct Instance {
  std::string id;
  config::TextMap metadata;
  std::string address;  // "host:port" of its first "grpc://" endpoint; empty when it has none
};

// Reads a registry value ({"id","name","version","metadata","endpoints"}).
Result<Instance> ParseInstance(std::string_view value);

// Makes the channel to one address.
using ChannelFactory = std::function<std::shared_ptr<grpc::Channel>(const std::string& address)>;

struct DiscoveryOptions {
  std::string root = "/microservices";
  std::string service;
  config::TextMap filter;  // FilterFor(...)
  bool debug = false;      // log every instance seen
  std::chrono::seconds etcd_timeout{10};
  std::chrono::milliseconds initial_backoff{500};  // between attempts to follow the registry again
  std::chrono::milliseconds max_backoff{10000};
};

// Thread-safe. Start once (the owner serialises it); Pick from any thread. Destroying it stops the
// watch and the resync thread; channels already handed out stay usable.
class Discovery {
 public:
  Discovery(etcd::Client& etcd, DiscoveryOptions options, ChannelFactory factory);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Reads the current instances and starts following changes.
  asio::awaitable<Status> Start(Ctx ctx);

  // The next usable instance's channel, round-robin; an error when none is registered.
  Result<std::shared_ptr<grpc::Channel>> Pick();

  // The addresses in use, in order (for tests and log lines).
  std::vector<std::string> Addresses() const;

 private:
  std::string Prefix() const;
  // Replaces every instance with those read at `kvs` and watches from revision + 1.
  void Reset(const std::vector<etcd::KeyValue>& kvs, std::int64_t revision);
  void Apply(const std::string& key, const std::string* value);  // null value: deleted
  void Rebuild();  // addresses_ from instances_; with mu_ held
  void OnEvents(std::vector<etcd::Event> events);
  void OnEnd(const Error& error);
  void RunResync();

  etcd::Client& etcd_;
  const DiscoveryOptions options_;
  const ChannelFactory factory_;
  CancelHandle stop_;
  const Ctx stop_ctx_;

  mutable std::mutex mu_;
  std::map<std::string, Instance> instances_;  // registry key -> usable instance
  std::vector<std::string> addresses_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;  // address -> channel
  std::atomic<std::uint64_t> next_{0};

  // The watch and the resync thread.
  std::mutex watch_mu_;
  std::condition_variable cv_;
  std::unique_ptr<etcd::Watch> watch_;
  std::vector<std::unique_ptr<etcd::Watch>> ended_;  // ended watches, destroyed off their thread
  bool resync_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace zolvex::platform
