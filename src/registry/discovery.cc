#include "registry/discovery.h"

#include <fmt/format.h>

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

struct Discovery::State : std::enable_shared_from_this<Discovery::State> {
  State(etcd::Client& client, DiscoveryOptions opts, ChannelFactory make_channel)
      : gate(client),
        options(std::move(opts)),
        factory(std::move(make_channel)),
        prefix(ServicePrefix(options.root, options.service)) {}

  ClientGate gate;
  const DiscoveryOptions options;
  const ChannelFactory factory;
  const std::string prefix;
  // The re-reads; closed by the destructor, which ends a re-read's call and its pause. Its Ctx is
  // the one they work under.
  TaskGroup retries{"registry discovery", Ctx().With("module", "registry")};
  const Ctx& stop_ctx = retries.Context();

  // Guards the members below; taken after the gate's lock when both are held.
  mutable std::mutex mu;
  bool stopped = false;
  std::map<std::string, ServiceInstance> instances;  // registry key -> usable instance
  std::vector<std::string> addresses;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels;  // address -> channel
  std::uint64_t next = 0;
  std::optional<asio::any_io_executor> executor;  // Start's, for the re-reads
  std::unique_ptr<etcd::Watch> watch;
  // Watches that ended, kept until they may be destroyed: never inside their own callback.
  std::vector<std::unique_ptr<etcd::Watch>> ended;
};

namespace {

using StatePtr = std::shared_ptr<Discovery::State>;
using WeakState = std::weak_ptr<Discovery::State>;

std::string MetadataText(const std::map<std::string, std::string>& metadata) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    text += fmt::format("{}{}:{}", first ? "" : " ", key, value);
    first = false;
  }
  return text + "]";
}

// Takes in one registry entry (null `value`: deleted). With s.mu held.
void Apply(Discovery::State& s, const std::string& key, const std::string* value) {
  if (value == nullptr) {
    s.instances.erase(key);
    return;
  }
  auto instance = ParseInstance(*value);
  if (!instance) {
    log::Warn(s.stop_ctx, "registry entry {} skipped: {}", key, instance.error().Text());
    s.instances.erase(key);
    return;
  }
  if (GrpcAddress(*instance).empty() || !InstanceAllowed(s.options.filter, instance->metadata)) {
    s.instances.erase(key);
    return;
  }
  s.instances[key] = std::move(*instance);
}

// The addresses from the instances. With s.mu held.
void Rebuild(Discovery::State& s) {
  const bool debug = s.options.debug && log::Enabled(log::Level::kDebug);
  if (debug) {
    log::Debug(s.stop_ctx, "client context: {} metadata {}", s.options.service,
               MetadataText(s.options.filter));
  }
  std::vector<std::string> addresses;
  for (const auto& [key, instance] : s.instances) {
    std::string address = GrpcAddress(instance);
    if (debug) {
      log::Debug(s.stop_ctx, "client metadata nodes, Scheme: grpc, Metadata: {}, Address: {}",
                 MetadataText(instance.metadata), address);
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  // Channels of addresses that went away are dropped; calls under way keep theirs alive.
  std::erase_if(s.channels, [&](const auto& entry) {
    return std::find(addresses.begin(), addresses.end(), entry.first) == addresses.end();
  });
  s.addresses = std::move(addresses);
}

void OnEvents(const WeakState& weak, const std::vector<etcd::Event>& events) {
  StatePtr s = weak.lock();
  if (!s) return;
  std::lock_guard lock(s->mu);
  for (const auto& event : events) {
    Apply(*s, event.kv.key, event.type == etcd::Event::Type::kPut ? &event.kv.value : nullptr);
  }
  Rebuild(*s);
}

void OnEnd(const WeakState& weak, const Error& error);

// Replaces every instance with those of `range` and watches from the revision after it.
void Reset(const StatePtr& s, const etcd::RangeResult& range) {
  {
    std::lock_guard lock(s->mu);
    s->instances.clear();
    for (const auto& kv : range.kvs) Apply(*s, kv.key, &kv.value);
    Rebuild(*s);
  }
  etcd::WatchOptions options;
  options.prefix = true;
  options.start_revision = range.revision + 1;
  s->gate.Use([&](etcd::Client& client) {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    WeakState weak = s;
    auto watch = client.StartWatch(
        s->prefix, options, [weak](std::vector<etcd::Event> events) { OnEvents(weak, events); },
        [weak](const Error& error) { OnEnd(weak, error); });
    if (s->watch) s->ended.push_back(std::move(s->watch));
    s->watch = std::move(watch);
  });
}

// Reads the registry again and watches from there, until that succeeds or the discovery stops.
asio::awaitable<void> ReRead(StatePtr s) {
  auto backoff = s->options.initial_backoff;
  while (true) {
    std::vector<std::unique_ptr<etcd::Watch>> ended;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) co_return;
      ended.swap(s->ended);
    }
    // Their streams are over, so this waits at most for the end of the end callback.
    ended.clear();
    auto range =
        co_await s->gate.RangePrefix(s->stop_ctx.WithTimeout(s->options.etcd_timeout), s->prefix);
    if (range) {
      Reset(s, *range);
      co_return;
    }
    if (s->stop_ctx.Cancelled()) co_return;
    log::Warn(s->stop_ctx, "reading the registry of {} failed, retrying in {} ms: {}",
              s->options.service, backoff.count(), range.error().Text());
    co_await Pause(s->stop_ctx, backoff);
    backoff = std::min(backoff * 2, s->options.max_backoff);
  }
}

// On a gRPC thread: the watch ended for a reason of its own.
void OnEnd(const WeakState& weak, const Error& error) {
  StatePtr s = weak.lock();
  if (!s) return;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped || !s->executor) return;
    if (s->watch) s->ended.push_back(std::move(s->watch));
    executor = *s->executor;
  }
  log::Warn(s->stop_ctx, "registry watch of {} ended, reading it again: {}", s->options.service,
            error.Text());
  Spawn(s->retries, executor, s->stop_ctx, ReRead(s), "re-reading the registry ended");
}

}  // namespace

Discovery::Discovery(etcd::Client& etcd, DiscoveryOptions options, ChannelFactory factory)
    : state_(std::make_shared<State>(etcd, std::move(options), std::move(factory))) {}

Discovery::~Discovery() {
  state_->gate.Close();
  std::unique_ptr<etcd::Watch> watch;
  std::vector<std::unique_ptr<etcd::Watch>> ended;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    watch = std::move(state_->watch);
    ended.swap(state_->ended);
  }
  state_->retries.Cancel();
  // Without holding the lock their callbacks take.
  watch.reset();
  ended.clear();
  state_->retries.CloseAndWait();
}

asio::awaitable<Status> Discovery::Start(Ctx ctx) {
  StatePtr s = state_;
  {
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(s->mu);
    s->executor = executor;
  }
  auto range = co_await s->gate.RangePrefix(ctx.WithTimeout(s->options.etcd_timeout), s->prefix);
  if (!range) co_return Fail(range.error());
  Reset(s, *range);
  co_return Status{};
}

Result<std::shared_ptr<grpc::Channel>> Discovery::Pick() {
  std::lock_guard lock(state_->mu);
  if (state_->addresses.empty()) {
    return Fail(Errorf("no instance of service \"{}\" in the registry", state_->options.service));
  }
  const auto& address = state_->addresses[state_->next++ % state_->addresses.size()];
  auto& channel = state_->channels[address];
  if (!channel) channel = state_->factory(address);
  return channel;
}

std::vector<std::string> Discovery::Addresses() const {
  std::lock_guard lock(state_->mu);
  return state_->addresses;
}

}  // namespace zolvex::registry
