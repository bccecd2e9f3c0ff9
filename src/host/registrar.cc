/*
 * Keeps the service's instances in etcd under one lease and puts them back when that lease is
 * lost. Register expands the primary into a list, and PutAll writes the list and starts a
 * keep-alive whose loss callback wakes the worker thread, which runs PutAll again with the stored
 * list. A generation number ties each loss report to the keep-alive it came from. Where both
 * mutexes are needed, op_mu_ is taken first and mu_ inside it, so the worker lets go of mu_ before
 * an attempt.
 */
#include "host/registrar.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/ids.h"
#include "common/json.h"
#include "log/log.h"

namespace zolvex::host {
namespace {

// A colon marks an IPv6 host: "fd00::5" and "7000" give "[fd00::5]:7000". The host is expected
// without brackets, since a second pair would be added.
std::string JoinHostPortText(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Both views point into the parsed string, which has to outlive them.
struct ParsedEndpoint {
  std::string_view scheme;
  std::string_view port;  // empty when the address has none
};

// Splits "scheme://host:port" (host possibly "[v6]"); nullopt without "://".
std::optional<ParsedEndpoint> ParseEndpoint(std::string_view endpoint) {
  const auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  ParsedEndpoint parsed{endpoint.substr(0, sep), {}};
  const std::string_view address = endpoint.substr(sep + 3);
  const auto colon = address.rfind(':');
  const auto bracket = address.rfind(']');
  // The last colon starts a port only when it follows the bracket: "[::1]:7000" gives "7000",
  // while in "[::1]" the last colon belongs to the address and the port stays empty.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    parsed.port = address.substr(colon + 1);
  }
  return parsed;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPortText(host, std::to_string(port));
}

std::vector<std::string> ServerEndpoints(std::string_view http_host, int http_port,
                                         std::string_view grpc_host, int grpc_port) {
  return {"http://" + JoinHostPort(http_host, http_port),
          "grpc://" + JoinHostPort(grpc_host, grpc_port)};
}

std::string InstanceKey(const ServiceInstance& instance) {
  return fmt::format("/microservices/{}/{}", instance.name, instance.id);
}

Result<std::string> InstanceValue(const ServiceInstance& instance) {
  // Starting from an explicit object makes empty metadata encode as {} and not as null.
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  for (const auto& [key, value] : instance.metadata) metadata[key] = value;
  nlohmann::ordered_json value = {
      {"id", instance.id},
      {"name", instance.name},
      {"version", instance.version},
      {"metadata", std::move(metadata)},
      {"endpoints", instance.endpoints},
  };
  return EncodeJson(value);
}

std::vector<ServiceInstance> ExpandInstances(const ServiceInstance& primary,
                                             const std::vector<Endpoint>& extra) {
  // Views into the primary's endpoint strings, which stay unchanged until the function returns.
  std::string_view http_port;
  std::string_view grpc_port;
  for (const auto& endpoint : primary.endpoints) {
    const auto parsed = ParseEndpoint(endpoint);
    if (!parsed || parsed->port.empty()) continue;
    if (parsed->scheme == "http" || parsed->scheme == "https") http_port = parsed->port;
    if (parsed->scheme == "grpc") grpc_port = parsed->port;
  }
  std::vector<ServiceInstance> instances{primary};
  for (const auto& item : extra) {
    if (item.host.empty()) continue;
    // Each expansion draws new ids and so new keys. That is why re-registration reuses the stored
    // list and does not expand again.
    ServiceInstance instance{NewUuid(), primary.name, primary.version, item.metadata, {}};
    if (!http_port.empty()) {
      instance.endpoints.push_back("http://" + JoinHostPortText(item.host, http_port));
    }
    if (!grpc_port.empty()) {
      instance.endpoints.push_back("grpc://" + JoinHostPortText(item.host, grpc_port));
    }
    instances.push_back(std::move(instance));
  }
  return instances;
}

Registrar::Registrar(etcd::Client& client, std::vector<Endpoint> endpoints,
                     RegistrarOptions options)
    : client_(client),
      endpoints_(std::move(endpoints)),
      options_(options),
      stop_ctx_([this] {
        // stop_ is declared before stop_ctx_ and so already exists when it is assigned here;
        // swapping the two members would break this.
        auto [ctx, cancel] = Ctx().With("module", "registrar").WithCancel();
        stop_ = cancel;
        return ctx;
      }()),
      worker_([this] { RunReRegistration(); }) {}

Registrar::~Registrar() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  // Ends an etcd call under way, so that the join need not wait for its time limit. The join comes
  // before op_mu_ is taken, because the worker may need that mutex to finish its attempt.
  stop_.Cancel();
  worker_.join();
  std::lock_guard op(op_mu_);
  keep_alive_.reset();
}

Status Registrar::Register(const ServiceInstance& instance) {
  std::lock_guard op(op_mu_);
  if (!instances_.empty()) {
    return Fail(Errorf("register {}: an instance is already registered", InstanceKey(instance)));
  }
  auto instances = ExpandInstances(instance, endpoints_);
  if (auto status = PutAll(instances); !status) return status;
  // Stored only on success, so a failed Register can be tried again. If the new lease is lost
  // before this line, the worker waits for op_mu_ and then finds the list filled.
  instances_ = std::move(instances);
  return {};
}

Status Registrar::Deregister(const ServiceInstance& instance) {
  std::lock_guard op(op_mu_);
  {
    // A new generation drops a pending loss report and any retry waiting for its back-off.
    std::lock_guard lock(mu_);
    ++generation_;
    lost_ = false;
  }
  cv_.notify_all();
  // mu_ is free again here, so a loss callback still running can get through OnLost.
  keep_alive_.reset();
  // The list is cleared before the delete, so re-registration ends even when the delete fails; the
  // key then goes with its lease.
  instances_.clear();
  auto deleted =
      client_.Delete(stop_ctx_.WithTimeout(options_.call_timeout), InstanceKey(instance));
  if (!deleted) return Fail(WrapText(deleted.error(), "deregister " + InstanceKey(instance)));
  return {};
}

Status Registrar::PutAll(const std::vector<ServiceInstance>& instances) {
  // Every call gets its own time limit: with two instances there are three calls, so up to 15 s at
  // the default of 5 s, with op_mu_ held throughout.
  auto lease = client_.Grant(stop_ctx_.WithTimeout(options_.call_timeout), options_.ttl);
  if (!lease) return Fail(lease.error());
  for (const auto& instance : instances) {
    auto value = InstanceValue(instance);
    if (!value) return Fail(value.error());
    auto put = client_.Put(stop_ctx_.WithTimeout(options_.call_timeout), InstanceKey(instance),
                           *value, lease->id);
    if (!put) return put;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Raised before the keep-alive starts, so that even an immediate loss report carries the
    // current number. A failure above leaves the number as it was, which the worker's back-off
    // relies on.
    generation = ++generation_;
    lost_ = false;
  }
  keep_alive_ = client_.StartKeepAlive(*lease, [this, generation](const Error& error) {
    log::Warn(stop_ctx_, "registry lease lost, registering again: {}", error.Text());
    OnLost(generation);
  });
  return {};
}

// Only sets a flag and wakes the worker, which replaces the keep-alive on its own thread, outside
// this callback.
void Registrar::OnLost(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // A report of a keep-alive that was replaced or stopped meanwhile is stale.
    if (generation != generation_ || stopping_) return;
    lost_ = true;
  }
  cv_.notify_all();
}

void Registrar::RunReRegistration() {
  std::unique_lock lock(mu_);
  auto backoff = options_.initial_backoff;
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || lost_; });
    if (stopping_) return;
    // Cleared before the attempt, so that a loss of the new lease sets it again and is seen by the
    // next wait.
    lost_ = false;
    const std::uint64_t lost_generation = generation_;
    lock.unlock();
    Status status;
    {
      std::lock_guard op(op_mu_);
      // Destroying the keep-alive here is safe: this is not its callback thread.
      keep_alive_.reset();
      // The list is empty when Deregister got op_mu_ first; the status then stays a success and
      // the worker goes back to waiting.
      if (!instances_.empty()) status = PutAll(instances_);
    }
    lock.lock();
    if (status) {
      backoff = options_.initial_backoff;
      continue;
    }
    log::Warn(stop_ctx_, "registry re-registration failed, retrying in {} ms: {}", backoff.count(),
              status.error().Text());
    // Deregister or a new Register changes the generation and so ends this retry.
    const bool superseded =
        cv_.wait_for(lock, backoff, [&] { return stopping_ || generation_ != lost_generation; });
    // With the defaults the waits are 1, 2, 4, 8 and then 10 s, until an attempt succeeds.
    backoff = std::min(backoff * 2, options_.max_backoff);
    // After a failed attempt no keep-alive is running that could report a loss, so the worker sets
    // the flag itself.
    if (!superseded) lost_ = true;
  }
}

}  // namespace zolvex::host
