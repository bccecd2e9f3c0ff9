#pragma once

// Link: the driver link's implementation of DriverLink. It owns the connection registry, the
// driver-error lists and the task group of the stream endpoints' background work (a start
// stream's admission and its group reloads); the stream endpoints register in its registry and the
// heartbeat reads it, through LinkParts. Business code holds it as a DriverLink; only the link's
// own parts, the wiring and the link's tests use this header.
//
// Pulls in the generated protobuf messages (through the registry).

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "common/task_group.h"
#include "link/driver_error.h"
#include "link/driver_link.h"
#include "link/registry.h"
#include "metrics/metrics.h"

namespace zolvex::link {

namespace asio = boost::asio;

struct LinkOptions {
  // Upper bound of a wait for a driver when the caller's Ctx has no deadline
  // (Service.DriverWaitLimit).
  std::chrono::seconds max_wait{600};
  // Requests waiting to be written on one stream, by count and by bytes; a send beyond either
  // fails at once with kCodeBusy (Service.DriverQueueLength, Service.DriverQueueSize).
  std::size_t queue_length = 256;
  std::size_t queue_bytes = 16 * 1024 * 1024;
  // How long one write on a stream may take before the stream is ended
  // (Service.DriverWriteTimeout).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // How long a start stream's instance lookup may take.
  std::chrono::milliseconds admit_limit{std::chrono::seconds(30)};
};

class Link final : public DriverLink {
 public:
  // The background work's Ctx derives from `parent` (the service's root Ctx).
  explicit Link(LinkOptions options = {}, const Ctx& parent = Ctx());
  // Waits for the background work still running (Close).
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const LinkOptions& Options() const { return options_; }
  // The clean-up, once no stream is served any more (the gRPC server has stopped): cancels the
  // admissions and reloads still running and blocks until they have ended. Not on an io thread.
  void Close();

  asio::awaitable<Result<std::string>> GrpcSchema(Ctx ctx, SchemaRequest request) override;
  asio::awaitable<Status> GrpcStart(Ctx ctx, StartRequest request) override;
  asio::awaitable<Result<nlohmann::json>> GrpcRun(Ctx ctx, RunRequest request) override;
  asio::awaitable<Result<nlohmann::json>> GrpcWriteTag(Ctx ctx, WriteTagRequest request) override;
  asio::awaitable<Result<nlohmann::json>> GrpcBatchRun(Ctx ctx, BatchRunRequest request) override;
  asio::awaitable<Result<nlohmann::json>> GrpcDebug(Ctx ctx, DebugRequest request) override;
  asio::awaitable<Result<nlohmann::json>> GrpcHttpProxy(Ctx ctx, HttpProxyRequest request) override;

  std::vector<DriverInfo> FindDrivers(const std::string& project_id) override;
  std::vector<ServiceInfo> FindDriverService(const Ctx& ctx,
                                             const std::string& project_id) override;
  Result<ServiceInfo> GetServiceById(const std::string& project_id,
                                     const std::string& service_id) override;
  void AddDriverError(const std::string& project_id, const std::string& service_id,
                      DriverErrorItem error) override;

 private:
  friend struct LinkParts;

  LinkOptions options_;
  ProjectService registry_;
  ProjectDriverError errors_;
  metrics::Watch processes_;  // unregistered before the registry goes
  TaskGroup tasks_;
};

// The link's own parts (the stream endpoints, the heartbeat) and its tests reach the registry, the
// error lists and the background task group through this; nothing else does.
struct LinkParts {
  static ProjectService& Registry(Link& link) { return link.registry_; }
  static ProjectDriverError& Errors(Link& link) { return link.errors_; }
  static TaskGroup& Tasks(Link& link) { return link.tasks_; }
};

}  // namespace zolvex::link
