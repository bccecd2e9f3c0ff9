#include "registry/registrar.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "common/task_group.h"
#include "etcd/client.h"
#include "log/log.h"
#include "registry/client_gate.h"
#include "registry/pause.h"

namespace zolvex::registry {

namespace asio = boost::asio;

// Shared by the registrar and its coroutines, so that a coroutine still under way when the
// registrar is destroyed finds it (the gate then keeps it from the client).
struct Registrar::State : std::enable_shared_from_this<Registrar::State> {
  State(etcd::Client& client, std::vector<Endpoint> extra, RegistrarOptions opts)
      : gate(client), endpoints(std::move(extra)), options(std::move(opts)) {}

  ClientGate gate;
  const std::vector<Endpoint> endpoints;
  const RegistrarOptions options;
  // The re-registrations; cancelled by Deregister and closed by the destructor, which ends a
  // re-registration's calls and its pause. Its Ctx is the one they work under.
  TaskGroup retries{"registrar", Ctx().With("module", "registrar")};
  const Ctx& stop_ctx = retries.Context();

  // Guards the members below; taken after the gate's lock when both are held.
  std::mutex mu;
  bool registering = false;  // Register was called and has not failed
  bool stopped = false;      // Deregister was called or the registrar is gone
  // Bumped at each loss: a lease granted for an older generation is stale.
  std::uint64_t generation = 0;
  std::vector<ServiceInstance> instances;
  std::optional<asio::any_io_executor> executor;  // Register's, for the re-registrations
  std::unique_ptr<etcd::KeepAlive> keep_alive;
  // Keep-alives that were lost or cancelled, kept until they may be destroyed: never inside their
  // own callback.
  std::vector<std::unique_ptr<etcd::KeepAlive>> retired;
};

namespace {

using StatePtr = std::shared_ptr<Registrar::State>;

// Whether `generation` is still the one to keep registered.
bool Current(Registrar::State& s, std::uint64_t generation) {
  std::lock_guard lock(s.mu);
  return !s.stopped && s.generation == generation;
}

void OnLost(const std::weak_ptr<Registrar::State>& weak, std::uint64_t generation,
            const Error& error);

// Starts keeping `lease` alive, unless `generation` was superseded meanwhile.
Status KeepAlive(const StatePtr& s, const etcd::Lease& lease, std::uint64_t generation) {
  bool started = false;
  s->gate.Use([&](etcd::Client& client) {
    std::lock_guard lock(s->mu);
    if (s->stopped || s->generation != generation) return;
    std::weak_ptr<Registrar::State> weak = s;
    s->keep_alive = client.StartKeepAlive(
        lease, [weak, generation](const Error& error) { OnLost(weak, generation, error); });
    started = true;
  });
  if (!started) return Fail(Error("the registration was withdrawn while it was being written"));
  return {};
}

// Grants a lease, puts every instance on it and keeps it alive. On failure the lease is revoked:
// the keys already put would otherwise point at this process until the lease runs out.
asio::awaitable<Status> PutAll(StatePtr s, Ctx ctx, std::vector<ServiceInstance> instances,
                               std::uint64_t generation) {
  const RegistrarOptions& o = s->options;
  auto lease = co_await s->gate.Grant(ctx.WithTimeout(o.call_timeout), o.ttl);
  if (!lease) co_return Fail(lease.error());
  Status status;
  for (const auto& instance : instances) {
    auto value = EncodeInstance(instance);
    if (!value) {
      status = Fail(value.error());
      break;
    }
    status = co_await s->gate.Put(ctx.WithTimeout(o.call_timeout), InstanceKey(o.root, instance),
                                  std::move(*value), lease->id);
    if (!status) break;
  }
  if (status) status = KeepAlive(s, *lease, generation);
  if (!status) {
    // Not under `ctx`: it may be the cancelled one that ended the puts.
    (void)co_await s->gate.Revoke(Ctx().WithTimeout(o.call_timeout), lease->id);
  }
  co_return status;
}

// Puts the instances again under a new lease until that succeeds or `generation` is superseded.
asio::awaitable<void> ReRegister(StatePtr s, std::uint64_t generation) {
  auto backoff = s->options.initial_backoff;
  while (true) {
    std::vector<ServiceInstance> instances;
    std::vector<std::unique_ptr<etcd::KeepAlive>> retired;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped || s->generation != generation) co_return;
      instances = s->instances;
      retired.swap(s->retired);
    }
    // Their streams have ended, so this waits at most for the end of the loss callback.
    retired.clear();
    auto status = co_await PutAll(s, s->stop_ctx, std::move(instances), generation);
    if (status || !Current(*s, generation)) co_return;
    log::Warn(s->stop_ctx, "registry re-registration failed, retrying in {} ms: {}",
              backoff.count(), status.error().Text());
    co_await Pause(s->stop_ctx, backoff);
    backoff = std::min(backoff * 2, s->options.max_backoff);
  }
}

// On a gRPC thread: the keep-alive of `generation` has stopped.
void OnLost(const std::weak_ptr<Registrar::State>& weak, std::uint64_t generation,
            const Error& error) {
  StatePtr s = weak.lock();
  if (!s) return;
  asio::any_io_executor executor;
  std::uint64_t next = 0;
  {
    std::lock_guard lock(s->mu);
    // A report of a keep-alive that was replaced or stopped meanwhile is stale.
    if (s->stopped || s->generation != generation || !s->executor) return;
    next = ++s->generation;
    if (s->keep_alive) s->retired.push_back(std::move(s->keep_alive));
    executor = *s->executor;
  }
  log::Warn(s->stop_ctx, "registry lease lost, registering again: {}", error.Text());
  Spawn(s->retries, executor, s->stop_ctx, ReRegister(s, next), "registry re-registration ended");
}

}  // namespace

Registrar::Registrar(etcd::Client& client, std::vector<Endpoint> endpoints,
                     RegistrarOptions options)
    : state_(std::make_shared<State>(client, std::move(endpoints), std::move(options))) {}

Registrar::~Registrar() {
  state_->gate.Close();
  std::unique_ptr<etcd::KeepAlive> keep_alive;
  std::vector<std::unique_ptr<etcd::KeepAlive>> retired;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    keep_alive = std::move(state_->keep_alive);
    retired.swap(state_->retired);
  }
  state_->retries.Cancel();
  keep_alive.reset();
  retired.clear();
  // A re-registration under way ends with its cancelled calls and pause; none touches the client
  // after this (the gate is closed).
  state_->retries.CloseAndWait();
}

asio::awaitable<Status> Registrar::Register(Ctx ctx, ServiceInstance primary) {
  StatePtr s = state_;
  auto instances = ExpandInstances(primary, s->endpoints);
  std::uint64_t generation = 0;
  {
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(s->mu);
    if (s->stopped) co_return Fail(Error("register: the registrar has been stopped"));
    if (s->registering) {
      co_return Fail(Errorf("register {}: an instance is already registered",
                            InstanceKey(s->options.root, primary)));
    }
    s->registering = true;
    s->instances = instances;
    s->executor = executor;
    generation = s->generation;
  }
  auto status = co_await PutAll(s, std::move(ctx), std::move(instances), generation);
  if (!status) {
    std::lock_guard lock(s->mu);
    s->registering = false;
    s->instances.clear();
  }
  co_return status;
}

asio::awaitable<Status> Registrar::Deregister(Ctx ctx, ServiceInstance primary) {
  StatePtr s = state_;
  {
    std::lock_guard lock(s->mu);
    s->stopped = true;
    s->instances.clear();
    if (s->keep_alive) {
      // Cancel does not wait; the object is destroyed with the registrar.
      s->keep_alive->Cancel();
      s->retired.push_back(std::move(s->keep_alive));
    }
  }
  s->retries.Cancel();
  const std::string key = InstanceKey(s->options.root, primary);
  auto deleted = co_await s->gate.Delete(ctx.WithTimeout(s->options.call_timeout), key);
  if (!deleted) co_return Fail(WrapText(deleted.error(), "deregister " + key));
  co_return Status{};
}

}  // namespace zolvex::registry
