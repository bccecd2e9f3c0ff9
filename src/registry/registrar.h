#pragma once

// Registration of the service in the etcd service registry (format: registry/instance.h and
// docs/registry.md).
//
// Register puts the primary instance and one instance per extra endpoint under one new lease and
// keeps the lease alive. When the keep-alive reports the lease lost (etcd went away, the lease
// expired or was revoked), a coroutine on the executor Register was awaited on puts the same
// instances again under a new lease, retrying without limit with a back-off, until Deregister or
// destruction.
//
// This header pulls in Boost.Asio; include it from .cc files.

#include <boost/asio/awaitable.hpp>
#include <chrono>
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

struct RegistrarOptions {
  std::string root{kRoot};
  std::chrono::seconds ttl{15};
  std::chrono::milliseconds initial_backoff{1000};  // doubles after each failed re-registration
  std::chrono::milliseconds max_backoff{10000};
  std::chrono::seconds call_timeout{5};  // time limit of each etcd call
};

// Thread-safe. The client must outlive the registrar. A registrar registers one service instance:
// Register once (again only after it failed), then Deregister; it is not reused after Deregister.
class Registrar {
 public:
  Registrar(etcd::Client& client, std::vector<Endpoint> endpoints, RegistrarOptions options = {});
  // Stops the keep-alive and any re-registration and leaves the keys to expire with their lease.
  // Cancels a re-registration under way and waits for its end (its etcd calls are cancelled and
  // the client gate closed, so it ends at once). Not on an io thread; the executor Register was
  // awaited on must still run.
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Puts `primary` and the extra instances (ExpandInstances) under one new lease and keeps it
  // alive; each etcd call is limited by `ctx` and the call time-out. The first failure stops and
  // is returned, the lease then revoked so that the keys already put go at once. Fails when an
  // instance is registered, or after Deregister.
  boost::asio::awaitable<Status> Register(Ctx ctx, ServiceInstance primary);

  // Stops the keep-alive and any re-registration, then deletes the key of `primary`. The extra
  // instances are left to expire with the lease (within the TTL).
  boost::asio::awaitable<Status> Deregister(Ctx ctx, ServiceInstance primary);

  struct State;  // shared with the registrar's coroutines (registrar.cc)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zolvex::registry
