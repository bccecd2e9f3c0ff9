/*
 * Turns the option functions and the configuration into a running service and returns one chain
 * that takes it down again. Configuration loads first, since the logger, the injector and the host
 * all read it. The injector comes next, archiving then starts on it, and the host is set up last
 * with middlewares, routes and a gRPC service that use the injector's components. An early error
 * return destroys the partly filled chain, which runs the clean-ups added so far.
 */
#include "app/init.h"

#include <grpcpp/impl/service_type.h>
#include <unistd.h>

#include "app/injector.h"
#include "app/service.h"
#include "app/token_middleware.h"
#include "app/version.h"
#include "common/runtime.h"
#include "config/config.h"
#include "grpc/call.h"
#include "host/app.h"
#include "log/log.h"
#include "redis/client.h"
#include "store/store.h"

namespace zolvex::app {

namespace {

log::Options LogOptions(const config::Config& c) {
  const auto& l = c.App.Log;
  log::Options o;
  o.level = l.Level;
  o.format = l.Format;
  o.output = l.Output;
  o.output_file = l.OutputFile;
  o.max_age_days = l.MaxAge;
  o.rotation_size_mb = l.RotationSize;
  o.rotation_count = l.RotationCount;
  // The syslog service name is always the service's own name.
  o.service_name = c.App.ServerName;
  o.syslog_project_id = l.Syslog.ProjectId;
  return o;
}

// What /readyz checks besides the host's own state: the store answers and Redis answers.
std::vector<host::ReadinessCheck> ReadinessChecks(Injector& injector) {
  std::vector<host::ReadinessCheck> checks;
  checks.push_back(
      {.name = "store", .check = [&injector](Ctx ctx) { return injector.store->Ping(ctx); }});
  checks.push_back(
      {.name = "redis", .check = [&injector](Ctx ctx) -> boost::asio::awaitable<Status> {
         // The blocking client's PING, on the blocking pool.
         auto ping = [&injector, ctx] { return injector.redis->Ping(ctx); };
         co_return co_await Offload(*injector.pool, std::move(ping));
       }});
  return checks;
}

}  // namespace

Result<CleanupChain> Init(const Ctx& ctx, const std::vector<Option>& option_fns) {
  Options options;
  for (const auto& fn : option_fns) fn(options);

  config::MustLoad(options.ConfigFile);
  const config::Config& c = config::C();
  config::PrintWithJSON();

  // Logged before Install, so the configured level, format and output do not yet apply to this
  // line; the unknown-key warnings wait until after it.
  log::Info(ctx, "服务启动，运行模式：{}，版本号：{}，进程号：{}", c.App.RunMode, options.Version,
            ::getpid());

  if (auto installed = log::Install(LogOptions(c)); !installed) {
    return Fail(std::move(installed.error()));
  }
  for (const config::UnknownKey& key : config::UnknownKeys()) {
    log::Warn(ctx, "{}", config::UnknownKeyWarning(key));
  }

  auto wired = BuildInjector(ctx, c);
  if (!wired) return Fail(std::move(wired.error()));

  CleanupChain cleanup;
  // The injector lives until its own clean-up has run, after the host's.
  std::shared_ptr<Injector> injector = std::move(wired->injector);
  // The inner chain's steps hold plain references to the Injector, so this closure owns both.
  // Turning the unique_ptr into a shared_ptr leaves the object at the same address, which keeps
  // those references valid.
  cleanup.Add("injector", [injector, chain = std::make_shared<CleanupChain>(
                                         std::move(wired->cleanup))]() mutable { chain->Run(); });
  // The archive plans of every project are scheduled again; without the list of projects the
  // service would run without them unnoticed, so start-up fails instead.
  if (Status started = StartArchive(*injector); !started) return Fail(std::move(started.error()));

  HttpTokenOptions http_token;
  http_token.root_user = c.App.Root.UserName;
  http_token.require_token = c.App.JWTAuth.Enable;
  http_token.open_prefixes = {std::string(host::kRoutePrefix) + "/swagger/"};
  // A DriverWaitLimit of 45 gives 45 seconds, 0 or less gives 600, the same rule BuildInjector
  // applies to the batch runs' driver_wait. The gRPC middleware reuses the value.
  http_token.untimed_lifetime =
      std::chrono::seconds(c.Service.DriverWaitLimit > 0 ? c.Service.DriverWaitLimit : 600);
  auto grpc_token =
      grpcsrv::Skippable(GrpcTokenMiddleware(*injector->pool, *injector->auth, c.App.Root.UserName,
                                             http_token.untimed_lifetime),
                         {grpcsrv::AllowOperationSkipper(DriverOperationPrefixes())});

  host::AppParts parts;
  parts.root = injector->root;
  parts.cancel_root = injector->cancel_root;
  // Borrowed raw pointers: the host must be done with them before the injector's step runs, which
  // the order of the chain provides.
  parts.etcd = injector->client.get();
  parts.runtime = injector->io.get();
  parts.pool = injector->pool.get();
  parts.version = options.Version;
  parts.commit = kCommit;
  parts.readiness = ReadinessChecks(*injector);
  parts.http.middlewares = {HttpTokenMiddleware(*injector->pool, *injector->auth, http_token)};
  parts.http.register_routes = [injector](const http::RouteGroup& group) {
    RegisterRoutes(*injector, group);
  };
  parts.grpc.middlewares = {std::move(grpc_token)};
  parts.grpc.make_service = [injector](const grpcsrv::UnaryChain& chain) {
    return MakeDriverService(*injector, chain);
  };
  auto app = host::InitApp(ctx, c.App, std::move(parts));
  if (!app) return Fail(std::move(app.error()));
  // Appended after the injector's step, so in the reverse run the host stops before the components
  // it calls.
  cleanup.Append(std::move(*app));
  return cleanup;
}

}  // namespace zolvex::app
