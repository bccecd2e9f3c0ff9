#include "platform/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "etcd/awaitable.h"
#include "log/log.h"
#include "platform/settings.h"

namespace zolvex::platform {
namespace {

std::string MetadataText(const config::TextMap& metadata) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    text += fmt::format("{}{}:{}", first ? "" : " ", key, value);
    first = false;
  }
  return text + "]";
}

}  // namespace

Result<Instance> ParseInstance(std::string_view value) {
  try {
    const auto doc = nlohmann::json::parse(value);
    if (!doc.is_object()) return Fail(Error("registry value is not an object"));
    Instance instance;
    instance.id = doc.value("id", "");
    if (auto it = doc.find("metadata"); it != doc.end() && it->is_object()) {
      for (const auto& [key, item] : it->items()) {
        instance.metadata[key] = item.is_string() ? item.get<std::string>() : item.dump();
      }
    }
    if (auto it = doc.find("endpoints"); it != doc.end() && it->is_array()) {
      for (const auto& endpoint : *it) {
        if (!endpoint.is_string()) continue;
        const auto& text = endpoint.get_ref<const std::string&>();
        constexpr std::string_view kScheme = "grpc://";
        if (text.starts_with(kScheme) && text.size() > kScheme.size()) {
          instance.address = text.substr(kScheme.size());
          break;
        }
      }
    }
    return instance;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("registry value: {}", e.what()));
  }
}

Discovery::Discovery(etcd::Client& etcd, DiscoveryOptions options, ChannelFactory factory)
    : etcd_(etcd),
      options_(std::move(options)),
      factory_(std::move(factory)),
      stop_ctx_([this] {
        auto [ctx, cancel] = Ctx().With("module", "platform").WithCancel();
        stop_ = cancel;
        return ctx;
      }()),
      worker_([this] { RunResync(); }) {}

Discovery::~Discovery() {
  {
    std::lock_guard lock(watch_mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  stop_.Cancel();
  worker_.join();
  std::unique_ptr<etcd::Watch> watch;
  std::vector<std::unique_ptr<etcd::Watch>> ended;
  {
    std::lock_guard lock(watch_mu_);
    watch = std::move(watch_);
    ended = std::move(ended_);
  }
  // Destroyed without holding watch_mu_: their callbacks take it.
  watch.reset();
  ended.clear();
}

std::string Discovery::Prefix() const {
  return fmt::format("{}/{}/", options_.root, options_.service);
}

asio::awaitable<Status> Discovery::Start(Ctx ctx) {
  auto range =
      co_await etcd::AsyncRange(etcd_, ctx.WithTimeout(options_.etcd_timeout), Prefix(), true);
  if (!range) co_return Fail(range.error());
  Reset(range->kvs, range->revision);
  co_return Status{};
}

void Discovery::Reset(const std::vector<etcd::KeyValue>& kvs, std::int64_t revision) {
  {
    std::lock_guard lock(mu_);
    instances_.clear();
  }
  for (const auto& kv : kvs) Apply(kv.key, &kv.value);
  {
    std::lock_guard lock(mu_);
    Rebuild();
  }
  etcd::WatchOptions watch_options;
  watch_options.prefix = true;
  watch_options.start_revision = revision + 1;
  auto watch = etcd_.StartWatch(
      Prefix(), watch_options, [this](std::vector<etcd::Event> events) { OnEvents(events); },
      [this](const Error& error) { OnEnd(error); });
  std::lock_guard lock(watch_mu_);
  if (watch_) ended_.push_back(std::move(watch_));
  watch_ = std::move(watch);
}

void Discovery::Apply(const std::string& key, const std::string* value) {
  std::lock_guard lock(mu_);
  if (value == nullptr) {
    instances_.erase(key);
    return;
  }
  auto instance = ParseInstance(*value);
  if (!instance) {
    log::Warn(stop_ctx_, "registry entry {} skipped: {}", key, instance.error().Text());
    instances_.erase(key);
    return;
  }
  if (instance->address.empty() || !InstanceAllowed(options_.filter, instance->metadata)) {
    instances_.erase(key);
    return;
  }
  instances_[key] = std::move(*instance);
}

void Discovery::Rebuild() {
  if (options_.debug) {
    log::Debug(stop_ctx_, "client context: {} metadata {}", options_.service,
               MetadataText(options_.filter));
  }
  std::vector<std::string> addresses;
  for (const auto& [key, instance] : instances_) {
    if (options_.debug) {
      log::Debug(stop_ctx_, "client metadata nodes, Scheme: grpc, Metadata: {}, Address: {}",
                 MetadataText(instance.metadata), instance.address);
    }
    if (std::find(addresses.begin(), addresses.end(), instance.address) == addresses.end()) {
      addresses.push_back(instance.address);
    }
  }
  // Channels of addresses that went away are dropped; calls under way keep theirs alive.
  std::erase_if(channels_, [&](const auto& entry) {
    return std::find(addresses.begin(), addresses.end(), entry.first) == addresses.end();
  });
  addresses_ = std::move(addresses);
}

void Discovery::OnEvents(std::vector<etcd::Event> events) {
  for (const auto& event : events) {
    Apply(event.kv.key, event.type == etcd::Event::Type::kPut ? &event.kv.value : nullptr);
  }
  std::lock_guard lock(mu_);
  Rebuild();
}

void Discovery::OnEnd(const Error& error) {
  log::Warn(stop_ctx_, "registry watch of {} ended, reading it again: {}", options_.service,
            error.Text());
  {
    std::lock_guard lock(watch_mu_);
    resync_ = true;
  }
  cv_.notify_all();
}

void Discovery::RunResync() {
  auto backoff = options_.initial_backoff;
  std::unique_lock lock(watch_mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || resync_; });
    if (stopping_) return;
    resync_ = false;
    auto old = std::move(watch_);
    auto ended = std::move(ended_);
    lock.unlock();
    old.reset();  // not on its own callback thread: safe to wait for it here
    ended.clear();
    auto range = etcd_.Range(stop_ctx_.WithTimeout(options_.etcd_timeout), Prefix(), true);
    if (range) Reset(range->kvs, range->revision);
    lock.lock();
    if (range) {
      backoff = options_.initial_backoff;
      continue;
    }
    log::Warn(stop_ctx_, "reading the registry of {} failed, retrying in {} ms: {}",
              options_.service, backoff.count(), range.error().Text());
    if (cv_.wait_for(lock, backoff, [this] { return stopping_; })) return;
    backoff = std::min(backoff * 2, options_.max_backoff);
    resync_ = true;
  }
}

Result<std::shared_ptr<grpc::Channel>> Discovery::Pick() {
  std::lock_guard lock(mu_);
  if (addresses_.empty()) {
    return Fail(Errorf("no instance of service \"{}\" in the registry", options_.service));
  }
  const auto& address = addresses_[next_++ % addresses_.size()];
  auto& channel = channels_[address];
  if (!channel) channel = factory_(address);
  return channel;
}

std::vector<std::string> Discovery::Addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

}  // namespace zolvex::platform
