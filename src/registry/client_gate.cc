/*
 * Turns the etcd client's callback-style calls into coroutines that pass through the gate. Each
 * public method packs its arguments into a lambda, and Await starts that lambda under the gate's
 * lock and resumes the coroutine once the callback has fired. The lock covers only the start of a
 * call, not the wait for its answer.
 */
#include "registry/client_gate.h"

namespace zolvex::registry {

namespace asio = boost::asio;

void ClientGate::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

// Either the client receives `done` or the closed gate's branch calls it, never both, so the
// awaiting coroutine is completed in both cases. The gate itself must stay alive until the call
// has started, as the lambda holds a plain `this`.
template <class T, class Call>
asio::awaitable<Result<T>> ClientGate::Await(Call call) {
  auto start = [this, call = std::move(call)](etcd::Client::Callback<T> done) {
    // `done` only posts the result to the coroutine's executor: safe to run under the gate's lock.
    if (!Use([&](etcd::Client& client) { call(client, done); })) {
      done(Fail(Error("registry stopped")));
    }
  };
  co_return co_await etcd::AwaitCall<T>(std::move(start));
}

// Parameters are taken by value, here and in the methods below, because an asio coroutine runs
// only once awaited, when a caller's temporaries could be gone.
asio::awaitable<Result<etcd::RangeResult>> ClientGate::RangePrefix(Ctx ctx, std::string prefix) {
  auto call = [ctx = std::move(ctx), prefix = std::move(prefix)](
                  etcd::Client& client, etcd::Client::Callback<etcd::RangeResult> done) {
    client.StartRange(ctx, prefix, /*prefix=*/true, std::move(done));
  };
  co_return co_await Await<etcd::RangeResult>(std::move(call));
}

asio::awaitable<Status> ClientGate::Put(Ctx ctx, std::string key, std::string value,
                                        std::int64_t lease) {
  auto call = [ctx = std::move(ctx), key = std::move(key), value = std::move(value), lease](
                  etcd::Client& client, etcd::Client::Callback<void> done) {
    client.StartPut(ctx, key, value, lease, std::move(done));
  };
  co_return co_await Await<void>(std::move(call));
}

asio::awaitable<Result<std::int64_t>> ClientGate::Delete(Ctx ctx, std::string key) {
  auto call = [ctx = std::move(ctx), key = std::move(key)](
                  etcd::Client& client, etcd::Client::Callback<std::int64_t> done) {
    // With prefix false only this exact key is addressed, so "a/1" leaves "a/10" alone.
    client.StartDelete(ctx, key, /*prefix=*/false, std::move(done));
  };
  co_return co_await Await<std::int64_t>(std::move(call));
}

asio::awaitable<Result<etcd::Lease>> ClientGate::Grant(Ctx ctx, std::chrono::seconds ttl) {
  auto call = [ctx = std::move(ctx), ttl](etcd::Client& client,
                                          etcd::Client::Callback<etcd::Lease> done) {
    client.StartGrant(ctx, ttl, std::move(done));
  };
  co_return co_await Await<etcd::Lease>(std::move(call));
}

asio::awaitable<Status> ClientGate::Revoke(Ctx ctx, std::int64_t lease_id) {
  auto call = [ctx = std::move(ctx), lease_id](etcd::Client& client,
                                               etcd::Client::Callback<void> done) {
    client.StartRevoke(ctx, lease_id, std::move(done));
  };
  co_return co_await Await<void>(std::move(call));
}

}  // namespace zolvex::registry
