#pragma once

// Registration of the service in the etcd service registry (format: docs/registry.md).
//
// Each instance is one key "/microservices/<name>/<id>" whose value is the JSON record
// {"id","name","version","metadata","endpoints"}, attached to a lease that the registrar keeps
// alive. When the keep-alive reports the lease lost (etcd went away, the lease expired or was
// revoked), a thread of the registrar's own puts the same instances again under a new lease,
// retrying without limit with a back-off, until Deregister or destruction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "etcd/client.h"

namespace zolvex::host {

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

struct RegistrarOptions {
  std::chrono::seconds ttl{15};
  std::chrono::milliseconds initial_backoff{1000};  // doubles after each failed re-registration
  std::chrono::milliseconds max_backoff{10000};
  std::chrono::seconds call_timeout{5};  // time limit of each etcd call
};

// "host:port", the host in square brackets when it contains ":".
std::string JoinHostPort(std::string_view host, int port);

// The primary instance's endpoints: "http://<http host:port>" and "grpc://<grpc host:port>".
std::vector<std::string> ServerEndpoints(std::string_view http_host, int http_port,
                                         std::string_view grpc_host, int grpc_port);

// "/microservices/<name>/<id>".
std::string InstanceKey(const ServiceInstance& instance);

// The registry value of an instance (compact JSON, keys in the order listed above).
Result<std::string> InstanceValue(const ServiceInstance& instance);

// The instances to register for `primary`: the primary first, then one per item of `extra` with a
// non-empty host (a new UUID, the item's metadata, "http" and "grpc" endpoints on the item's host
// at the primary's ports; the last "http"/"https" and the last "grpc" endpoint of the primary give
// the ports, and a scheme without a port is left out).
std::vector<ServiceInstance> ExpandInstances(const ServiceInstance& primary,
                                             const std::vector<Endpoint>& extra);

// Thread-safe. Register and Deregister block on etcd calls: call them from a thread that is not an
// io_context or gRPC thread. The client must outlive the registrar. The destructor stops the
// keep-alive and the re-registration thread and leaves the keys to expire with their lease.
class Registrar {
 public:
  Registrar(etcd::Client& client, std::vector<Endpoint> endpoints, RegistrarOptions options = {});
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Puts the primary and the extra instances under one new lease and keeps it alive. The first
  // failure stops and is returned (keys already put then expire with the lease). Fails when an
  // instance is already registered.
  [[nodiscard]] Status Register(const ServiceInstance& instance);

  // Stops the keep-alive and the re-registration, then deletes the primary's key. The extra
  // instances are left to expire with the lease (within the TTL).
  [[nodiscard]] Status Deregister(const ServiceInstance& instance);

 private:
  // Grants a lease, puts every instance on it and starts the keep-alive. Called with op_mu_ held.
  Status PutAll(const std::vector<ServiceInstance>& instances);
  void OnLost(std::uint64_t generation);
  void RunReRegistration();

  etcd::Client& client_;
  const std::vector<Endpoint> endpoints_;
  const RegistrarOptions options_;
  // Cancelled by the destructor: ends etcd calls under way.
  CancelHandle stop_;
  const Ctx stop_ctx_;

  // Serialises Register, Deregister and re-registration attempts (which make etcd calls).
  std::mutex op_mu_;
  std::vector<ServiceInstance> instances_;       // guarded by op_mu_; empty: nothing registered
  std::unique_ptr<etcd::KeepAlive> keep_alive_;  // guarded by op_mu_

  // Guards the flags below; never held across an etcd call.
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;  // bumped with each keep-alive started or stopped
  bool lost_ = false;             // the current keep-alive reported its lease lost
  bool stopping_ = false;

  std::thread worker_;  // last member: started when the rest is ready
};

}  // namespace zolvex::host
