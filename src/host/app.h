#pragma once

// InitApp: builds the HTTP server with its middleware chain and the gRPC server with its own,
// registers the service in the etcd service registry (also under the extra addresses of
// `Endpoints`), and starts serving. Its clean-up stops everything in order.
//
// HTTP chain, outermost first: trace id, failure recovery, localisation (with `LocaleDir`), CORS
// (with `CORS.Enable`), the service's middlewares, rate limiting (with `RateLimiter.Enable`), gzip
// (with `GZIP.Enable`); the profiling routes (`RunMode` exactly "debug", or `Profiling`) run before
// all of them. gRPC chain: see grpcsrv::UnaryChain.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cleanup.h"
#include "common/ctx.h"
#include "common/error.h"
#include "grpc/call.h"
#include "host/admin.h"
#include "http/handler.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace zolvex {
class Runtime;
class BlockingPool;
}  // namespace zolvex

namespace zolvex::config {
struct AppConfig;
}  // namespace zolvex::config

namespace zolvex::etcd {
class Client;
}  // namespace zolvex::etcd

namespace zolvex::http {
class RouteGroup;
}  // namespace zolvex::http

namespace zolvex::grpcsrv {
class UnaryChain;
}  // namespace zolvex::grpcsrv

namespace zolvex::host {

// The prefix of every route of the service.
inline constexpr std::string_view kRoutePrefix = "/driver";

struct HttpPart {
  // Adds the service's routes to the group under kRoutePrefix.
  std::function<void(const http::RouteGroup&)> register_routes;
  std::vector<http::Middleware> middlewares;
};

struct GrpcPart {
  // Makes the service's gRPC service over the unary chain (which outlives it).
  std::function<std::unique_ptr<grpc::Service>(const grpcsrv::UnaryChain&)> make_service;
  std::vector<std::shared_ptr<grpcsrv::UnaryMiddleware>> middlewares;
};

struct AppParts {
  // The service's root Ctx: every HTTP request and unary call derives its Ctx from it. The
  // clean-up cancels it first, so that handlers waiting under it answer before the servers stop.
  Ctx root;
  CancelHandle cancel_root;
  etcd::Client* etcd = nullptr;  // the registry's client
  Runtime* runtime = nullptr;    // runs both servers' requests
  BlockingPool* pool = nullptr;  // blocking calls of the rate limiter
  HttpPart http;
  GrpcPart grpc;
  std::string version;  // the build's version: the registered instance's and the spans'
  std::string commit;   // the build's commit (zolvex_build_info)
  // The dependencies /readyz checks on the admin listener, besides the host's own.
  std::vector<ReadinessCheck> readiness;
};

// Whether the gRPC server offers reflection: App.Server.GRPC.Reflection when set ("true" or
// "false"), else on in run mode "debug" (an empty run mode is debug).
bool ReflectionOn(const config::AppConfig& app);

// Checks the run mode: "debug", "release" or "test"; empty means "debug".
Result<std::string> RouterMode(const std::string& run_mode);

// Builds, starts and registers. Beside the two servers: the admin listener (host/admin.h), the
// metrics and access log of every request and unary call (host/observe.h), the gRPC health and
// reflection services, and the service manager's notifications (host/notify.h): READY=1 once both
// servers listen and the service is registered, STOPPING=1 when the clean-up begins, which also
// turns the gRPC health to NOT_SERVING and /readyz to 503 before anything stops. With
// `Trace.Enable`, the spans of HTTP requests and unary calls are written to standard output as JSON
// lines (service.name = ServerName, service.version = the build's version). The returned clean-up
// deregisters ("停止server服务失败:…" logged), then stops serving in the order of StopServing
// (host/shutdown.h: cancel the root, stop the HTTP server, stop the gRPC server), destroys the
// routers and the gRPC service, closes the rate limiter's Redis ring and shuts the span exporter
// down. Everything in `parts` outlives the clean-up.
Result<CleanupChain> InitApp(const Ctx& ctx, const config::AppConfig& app, AppParts parts);

}  // namespace zolvex::host
