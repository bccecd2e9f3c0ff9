/*
 * Assembles the service from its configuration and parts, brings it up and hands back the steps
 * that take it down. InitApp first creates the optional span exporter and rate limiter, because
 * the HTTP and gRPC builders test for them when composing their middleware. The builders then fill
 * one shared Running object, whose servers' real ports go into the registry entry. Registration
 * and both shutdown phases block on the runtime, so the runtime must already be running and the
 * caller must not be one of its threads. Running::Stop announces the shutdown and deregisters
 * before it stops any listener.
 */
#include "host/app.h"

#include <arpa/inet.h>
#include <grpcpp/impl/service_type.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/use_future.hpp>

#include "api/response.h"
#include "common/exception_text.h"
#include "common/ids.h"
#include "common/periodic_task.h"
#include "common/runtime.h"
#include "config/config.h"
#include "grpc/chain.h"
#include "grpc/server.h"
#include "host/notify.h"
#include "host/observe.h"
#include "host/rate_limit.h"
#include "host/shutdown.h"
#include "host/span_exporter.h"
#include "http/cors.h"
#include "http/gzip.h"
#include "http/locale.h"
#include "http/recovery.h"
#include "http/router.h"
#include "http/server.h"
#include "http/swagger_ui.h"
#include "http/trace.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "profiling/profiling.h"
#include "redis/rate_limiter.h"
#include "redis/ring.h"
#include "registry/registrar.h"

namespace zolvex::host {

namespace {

// The address other services reach a server at: its configured host, or for every interface
// (empty, 0.0.0.0, ::) the first non-loopback IPv4 address of the machine.
std::string AdvertisedHost(const std::string& host) {
  if (!host.empty() && host != "0.0.0.0" && host != "::" && host != "[::]") return host;
  // Loopback is the fallback when the interface list cannot be read or holds no other IPv4
  // address.
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    // The top byte in host order covers the whole loopback block: 0x7F000001 >> 24 is 127 and is
    // skipped, while an address starting with 10 gives 10 and is taken.
    if (ntohl(in->sin_addr.s_addr) >> 24 == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
      found = text;
      // Leaves the loop rather than the function, so that the list is still freed below.
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// Runs a registry call on the runtime and waits for it: start-up and clean-up run on the main
// thread, never on the runtime's.
Status RunOnRuntime(Runtime& runtime, asio::awaitable<Status> call) {
  // An exception from the call becomes a failed Status, so callers handle one kind of failure and
  // Stop can log it and go on to stop the servers.
  try {
    return BlockOn(runtime, std::move(call));
  } catch (...) {
    return Fail(Error(ExceptionText(std::current_exception())));
  }
}

// Everything InitApp starts, stopped by its clean-up.
struct Running {
  // Members are destroyed in reverse order of declaration, and the order matters: the gRPC server
  // goes before the service it must not outlive, the service before its chain, the limiter before
  // its ring, and the exporter after everything that writes spans.
  Runtime* runtime = nullptr;
  std::unique_ptr<StdoutSpanExporter> exporter;
  std::unique_ptr<redis::Ring> ring;
  std::unique_ptr<redis::RateLimiter> limiter;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> http_server;
  std::unique_ptr<grpcsrv::UnaryChain> chain;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpcsrv::Server> grpc_server;
  std::unique_ptr<Admin> admin;
  std::unique_ptr<PeriodicTask> watchdog;
  std::unique_ptr<registry::Registrar> registrar;
  registry::ServiceInstance instance;
  bool registered = false;
  CancelHandle cancel_root;

  // Deregisters, then stops serving: the root first, so that waiting handlers answer, then both
  // servers, which wait for their handlers. The routers and the service go with this object, after
  // the servers.
  void Stop(const Ctx& ctx) {
    // Shutdown begins: the service manager, load balancers and monitors learn it first.
    NotifyStopping();
    if (admin) admin->SetStopping();
    if (grpc_server) grpc_server->NotServing();
    watchdog.reset();
    // Set only after a successful Register, so a start-up that failed there does not try to
    // deregister. A failed Deregister is logged and the shutdown continues.
    if (registered) {
      if (auto done = RunOnRuntime(*runtime, registrar->Deregister(ctx, instance)); !done) {
        log::Error(ctx, "停止server服务失败:{}", done.error());
      }
      registered = false;
    }
    registrar.reset();
    // StopServing borrows the servers; this object still owns them. The 5 s apply to HTTP, while
    // the gRPC server uses the grace in its own options. The admin listener is stopped only after
    // this call, so monitoring can be answered for longer than the API.
    StopServing({.root = cancel_root,
                 .http = http_server.get(),
                 .grpc = grpc_server.get(),
                 .http_grace = std::chrono::seconds(5)});
    if (admin) admin->Stop(std::chrono::seconds(1));
  }
};

http::CorsOptions CorsOptionsOf(const config::CORSConfig& c) {
  http::CorsOptions o;
  o.allow_origins = c.AllowOrigins;
  o.allow_methods = c.AllowMethods;
  o.allow_headers = c.AllowHeaders;
  o.allow_credentials = c.AllowCredentials;
  o.max_age_seconds = c.MaxAge;
  return o;
}

Status BuildHttp(const config::AppConfig& app, AppParts& parts, Running& running) {
  // Only the validity of the mode is used. The profiling test below compares the raw setting,
  // because RouterMode would turn an empty mode into "debug".
  auto mode = RouterMode(app.RunMode);
  if (!mode) return Fail(mode.error());

  running.router = std::make_unique<http::Router>();
  http::Router& router = *running.router;
  router.SetErrorWriter(api::ErrorEnvelope());
  // Middlewares run in the order they are added, outermost first, so this one also observes
  // requests that an inner middleware, such as the rate limiter, answers itself.
  router.Use(HttpObserve(app.Log.Access));
  router.Use(http::TraceId(std::string(kRoutePrefix)));
  router.Use(http::Recovery(api::ErrorEnvelope()));
  if (running.exporter) router.Use(HttpSpans(*running.exporter, std::string(kRoutePrefix)));
  // Two outcomes are kept apart: a load error ends the start-up, while a null catalogue merely
  // leaves localisation out.
  auto catalog = Catalog::LoadIfExists(app.LocaleDir);
  if (!catalog) return Fail(catalog.error());
  if (*catalog) router.Use(http::Localization(std::shared_ptr<const Catalog>(std::move(*catalog))));
  if (app.CORS.Enable) router.Use(http::Cors(CorsOptionsOf(app.CORS)));
  for (auto& middleware : parts.http.middlewares) router.Use(std::move(middleware));
  if (running.limiter) {
    router.Use(HttpRateLimit(*parts.pool, *running.limiter, app.RateLimiter.Count));
  }
  if (app.GZIP.Enable) {
    router.Use(http::Gzip({.excluded_extensions = app.GZIP.ExcludedExtentions,
                           .excluded_paths = app.GZIP.ExcludedPaths}));
  }
  http::RouteGroup group = router.Group(kRoutePrefix);
  if (parts.http.register_routes) parts.http.register_routes(group);
  if (app.Swagger) {
    http::MountSwagger(
        router, kRoutePrefix,
        {.version = parts.version,
         .base_path = std::string(kRoutePrefix),
         .common_parameters = {{.name = "x-request-project", .in = http::ParamIn::kHeader}},
         .details = std::string(http::ServiceApiDetails())});
  }
  // The profiling routes run before every middleware, without a token: only when the run mode is
  // written out as "debug" (an empty one, debug for the router, does not count) or when enabled
  // on purpose.
  http::Handler handler = router.AsHandler();
  if (app.RunMode == "debug" || app.Profiling) {
    handler = profiling::WithProfiling(
        std::string(kRoutePrefix) + std::string(profiling::kProfilingPath), std::move(handler));
  }

  http::ServerOptions options;
  options.host = app.Server.HTTP.Host;
  options.port = app.Server.HTTP.Port;
  options.request_timeout = std::chrono::seconds(app.Server.HTTP.Timeout);
  const config::HTTPServerConfig& limits = app.Server.HTTP;
  // Zero or a negative number keeps the default of ServerOptions. Testing before the cast matters:
  // -1 as a 64-bit unsigned value would be 18446744073709551615, in effect no limit.
  if (limits.BodyLimit > 0) options.body_limit = static_cast<std::uint64_t>(limits.BodyLimit);
  if (limits.MaxConnections > 0) {
    options.max_connections = static_cast<std::size_t>(limits.MaxConnections);
  }
  if (limits.ReadTimeout > 0) options.read_timeout = std::chrono::seconds(limits.ReadTimeout);
  options.root = parts.root;
  auto server = http::Server::Create(*parts.runtime, options, std::move(handler));
  if (!server) return Fail(Errorf("启动server服务失败: {}", server.error()));
  running.http_server = std::move(*server);
  return {};
}

Status BuildGrpc(const config::AppConfig& app, AppParts& parts, Running& running) {
  grpcsrv::GrpcServerOptions options;
  options.host = app.Server.GRPC.Host;
  options.port = app.Server.GRPC.Port;
  options.timeout_s = app.Server.GRPC.Timeout;
  options.limit_mib = app.Server.GRPC.Limit;
  options.unary_limit_mib = app.Server.GRPC.UnaryLimit;
  options.tls_cert_file = app.Server.GRPC.TLS.CertFile;
  options.tls_key_file = app.Server.GRPC.TLS.KeyFile;
  options.tls_client_ca_file = app.Server.GRPC.TLS.ClientCAFile;
  options.locale_dir = app.LocaleDir;
  options.reflection = ReflectionOn(app);

  grpcsrv::UnaryChainParts chain_parts;
  chain_parts.service_middlewares = {GrpcObserve(app.Log.Access)};
  for (auto& middleware : parts.grpc.middlewares) {
    chain_parts.service_middlewares.push_back(std::move(middleware));
  }
  // Null when tracing is off.
  chain_parts.spans = running.exporter.get();
  chain_parts.root = parts.root;
  if (running.limiter) {
    chain_parts.rate_limiter = GrpcRateLimit(*parts.pool, *running.limiter, app.RateLimiter.Count);
  }
  auto chain = grpcsrv::UnaryChain::Create(*parts.runtime, options, std::move(chain_parts));
  if (!chain) return Fail(chain.error());
  running.chain = std::move(*chain);
  // make_service is called unconditionally, so it must be set, whereas register_routes may be
  // empty.
  running.service = parts.grpc.make_service(*running.chain);
  // The gRPC server listens as soon as it is created; unlike the HTTP server it has no separate
  // Start. If a later step fails, its destructor stops it.
  auto server = grpcsrv::Server::Create(options, {running.service.get()});
  if (!server) return Fail(Errorf("启动server服务失败: {}", server.error()));
  running.grpc_server = std::move(*server);
  return {};
}

}  // namespace

// Only the exact strings "true" and "false" decide; anything else falls back to the run mode. An
// unset value gives true with an empty mode and false with "release".
bool ReflectionOn(const config::AppConfig& app) {
  const std::string& setting = app.Server.GRPC.Reflection;
  if (setting == "true") return true;
  if (setting == "false") return false;
  return app.RunMode.empty() || app.RunMode == "debug";
}

namespace {

Status BuildAdmin(const config::AppConfig& app, AppParts& parts, Running& running) {
  AdminOptions options;
  options.host = app.Server.Admin.Host;
  options.port = app.Server.Admin.Port;
  options.root = parts.root;
  auto admin = Admin::Create(*parts.runtime, std::move(options), std::move(parts.readiness));
  // Passed on unchanged, since Admin::Create has already put the start-up prefix on a listener
  // error.
  if (!admin) return Fail(admin.error());
  running.admin = std::move(*admin);
  return {};
}

}  // namespace

// The comparison is case-sensitive, so "Debug" is refused and BuildHttp fails before any server is
// created.
Result<std::string> RouterMode(const std::string& run_mode) {
  if (run_mode.empty()) return std::string("debug");
  if (run_mode == "debug" || run_mode == "release" || run_mode == "test") return run_mode;
  return Fail(Errorf("未知的运行模式: {} (可选: debug, release, test)", run_mode));
}

Result<CleanupChain> InitApp(const Ctx& ctx, const config::AppConfig& app, AppParts parts) {
  if (app.ServerName.empty()) return Fail(Error("服务名为空"));
  metrics::SetEnabled(app.Metrics.Enable);
  metrics::SetBuildInfo(parts.version, parts.commit);
  // Shared because each clean-up step captures it and may run long after InitApp has returned.
  auto running = std::make_shared<Running>();
  running->cancel_root = parts.cancel_root;
  CleanupChain cleanup;

  if (app.Trace.Enable) {
    running->exporter = std::make_unique<StdoutSpanExporter>(
        SpanResource{.service_name = app.ServerName, .service_version = parts.version});
    // Shut down last: spans of the last requests are still written.
    cleanup.Add("trace exporter", [running] { running->exporter->Shutdown(); });
  }

  // The addresses and password are those of the common Redis settings, but the database number is
  // the limiter's own.
  if (app.RateLimiter.Enable) {
    redis::RingOptions options;
    options.addrs = app.Redis.Addrs;
    options.password = app.Redis.Password;
    options.db = app.RateLimiter.RedisDB;
    options.pool_size = app.Redis.PoolSize;
    auto ring = redis::Ring::Create(options);
    if (!ring) return Fail(ring.error());
    running->ring = std::move(*ring);
    running->limiter = std::make_unique<redis::RateLimiter>(*running->ring);
    // Closed after the servers stopped, so that no request in flight meets a closed ring.
    cleanup.Add("redis ring", [running, ctx] { redis::CloseRingAndLog(ctx, *running->ring); });
  }

  if (auto built = BuildHttp(app, parts, *running); !built) return Fail(built.error());
  if (auto built = BuildGrpc(app, parts, *running); !built) return Fail(built.error());
  if (auto built = BuildAdmin(app, parts, *running); !built) return Fail(built.error());

  std::vector<registry::Endpoint> extra;
  for (const auto& item : app.Endpoints) {
    extra.push_back({.metadata = item.Metadata, .host = item.Host});
  }
  // Stop needs the runtime to deregister; it is set before the clean-up step that calls Stop is
  // added.
  running->runtime = parts.runtime;
  running->registrar = std::make_unique<registry::Registrar>(*parts.etcd, std::move(extra));
  // Each start gets a new id. The instance stays in Running so that Deregister receives the same
  // one that was registered.
  running->instance.id = NewUuid();
  running->instance.name = app.ServerName;
  running->instance.version = parts.version;
  running->instance.metadata = app.Server.Metadata;
  // The ports are asked of the servers, not read from the configuration, so a configured port 0 is
  // registered as the port actually chosen.
  running->instance.endpoints = {registry::EndpointUrl("http", AdvertisedHost(app.Server.HTTP.Host),
                                                       running->http_server->Port()),
                                 registry::EndpointUrl("grpc", AdvertisedHost(app.Server.GRPC.Host),
                                                       running->grpc_server->Port())};

  // Serving starts before registration, so a client that finds the instance in the registry does
  // not meet a server that is not yet answering.
  running->http_server->Start();
  running->admin->Start();
  cleanup.Add("server", [running, ctx] { running->Stop(ctx); });
  auto registered =
      RunOnRuntime(*parts.runtime, running->registrar->Register(ctx, running->instance));
  if (!registered) {
    return Fail(Errorf("启动server服务失败: {}", registered.error()));
  }
  // Two flags record the same success: this one tells Stop to deregister, the admin's lets /readyz
  // pass. Until then /readyz answers 503.
  running->registered = true;
  running->admin->SetRegistered(true);
  std::string grpc_address =
      grpcsrv::ListenAddress(app.Server.GRPC.Host, running->grpc_server->Port());
  log::Info(ctx, "HTTP服务监听 {}, gRPC服务监听 {}", running->http_server->Address(), grpc_address);
  log::Info(ctx, "管理服务监听 {}", running->admin->Address());
  // Sent only after registration succeeded, so the service manager does not see a ready service
  // that others cannot find.
  NotifyReady("HTTP " + running->http_server->Address() + ", gRPC " + grpc_address + ", admin " +
              running->admin->Address());
  running->watchdog = StartWatchdog(*parts.runtime);
  return cleanup;
}

}  // namespace zolvex::host
