#pragma once

// ClientGate: the registry's way to the etcd client from coroutines that may outlive their owner.
//
// The registrar's and the discovery's background coroutines (registering again, reading the
// registry again) keep their state alive with a shared pointer, so that their owners can be
// destroyed without waiting for them, while the etcd client is only known to outlive the owner.
// The owner closes the gate when it is destroyed: from then on nothing reaches the client, and the
// calls fail at once with "registry stopped". Calls already under way end through their Ctx; what
// runs when they complete does not touch the client.
//
// Thread-safe. Internal to the registry module; pulls in Boost.Asio.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "common/ctx.h"
#include "common/error.h"
#include "etcd/awaitable.h"
#include "etcd/client.h"

namespace zolvex::registry {

class ClientGate {
 public:
  explicit ClientGate(etcd::Client& client) : client_(client) {}
  ClientGate(const ClientGate&) = delete;
  ClientGate& operator=(const ClientGate&) = delete;

  // Runs `fn(client)` unless the gate is closed; returns whether it ran. Close waits for an `fn`
  // under way, so what `fn` stores is in place when Close returns. `fn` must not block.
  template <class Fn>
  bool Use(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::forward<Fn>(fn)(client_);
    return true;
  }

  void Close();

  // The client's calls (etcd/client.h), resuming on the awaiting coroutine's executor.
  boost::asio::awaitable<Result<etcd::RangeResult>> RangePrefix(Ctx ctx, std::string prefix);
  boost::asio::awaitable<Status> Put(Ctx ctx, std::string key, std::string value,
                                     std::int64_t lease);
  boost::asio::awaitable<Result<std::int64_t>> Delete(Ctx ctx, std::string key);
  boost::asio::awaitable<Result<etcd::Lease>> Grant(Ctx ctx, std::chrono::seconds ttl);
  boost::asio::awaitable<Status> Revoke(Ctx ctx, std::int64_t lease_id);

 private:
  // Starts `call(client, done)` through the gate, or completes with the stopped error.
  template <class T, class Call>
  boost::asio::awaitable<Result<T>> Await(Call call);

  etcd::Client& client_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace zolvex::registry
