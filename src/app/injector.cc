#include "app/injector.h"

#include <algorithm>
#include <thread>

#include "auth/auther.h"
#include "common/runtime.h"
#include "etcd/client.h"
#include "link/link.h"
#include "link/start_hooks.h"
#include "log/log.h"
#include "platform/client.h"
#include "redis/client.h"

namespace zolvex::app {

Injector::Injector() = default;
Injector::~Injector() = default;
Injector::Injector(Injector&&) noexcept = default;
Injector& Injector::operator=(Injector&&) noexcept = default;

namespace {

// Threads for blocking calls: Redis and SQL calls wait on the network, so more than the cores.
std::size_t BlockingThreads() {
  return std::max<std::size_t>(16, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

Result<std::unique_ptr<redis::Client>> NewRedisClient(const Ctx&, const config::Config& c) {
  const auto& settings = c.App.Redis;
  redis::Options options;
  options.type = settings.Type;
  options.addrs = settings.Addrs;
  options.password = settings.Password;
  options.pool_size = settings.PoolSize;
  // Create checks the client with one PING ("Redis客户端Ping错误: ...").
  auto client = redis::Client::Create(options);
  if (!client) return Fail(std::move(client.error()));
  return std::move(*client);
}

Result<std::unique_ptr<etcd::Client>> NewEtcdClient(const Ctx& ctx, const config::Config& c) {
  const auto& settings = c.App.Etcd;
  etcd::Options options;
  options.endpoints = settings.Endpoints;
  options.dial_timeout = std::chrono::seconds(settings.DialTimeout);
  options.username = settings.Username;
  options.password = settings.Password;
  options.auto_sync_interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.AutoSyncInterval);
  auto client = etcd::Client::Create(options);
  if (!client) {
    return Fail(WrapText(client.error(), fmt::format("创建etcd客户端错误:{}", client.error())));
  }
  return std::move(*client);
}

auth::Options AuthOptions(const config::JWTAuthConfig& c) {
  auth::Options o;
  o.signing_method = c.SigningMethod;
  o.signing_key = c.SigningKey;
  o.expired = std::chrono::seconds(c.Expired);
  o.redis_prefix = c.RedisPrefix;
  return o;
}

}  // namespace

Steps DefaultSteps() {
  Steps steps;
  steps.redis = NewRedisClient;
  steps.etcd = NewEtcdClient;
  steps.platform = [](etcd::Client& etcd, const config::Config& c) {
    return platform::NewClient(etcd, c.App.API);
  };
  return steps;
}

Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c, const Steps& steps) {
  Wired wired;
  wired.injector = std::make_unique<Injector>();
  Injector& in = *wired.injector;

  in.Io = std::make_unique<Runtime>();
  in.Io->Start();
  in.Pool = std::make_unique<BlockingPool>(BlockingThreads());
  wired.cleanup.Add("runtime", [&in] {
    in.Io->Stop();
    in.Pool->Stop();
  });

  // 1. Redis client.
  auto redis_client = steps.redis(ctx, c);
  if (!redis_client) return Fail(std::move(redis_client.error()));
  in.Redis = std::move(*redis_client);
  wired.cleanup.Add("redis", [&in, ctx] { redis::CloseAndLog(ctx, *in.Redis); });

  // 2. Token service.
  auto auther = auth::NewAuth(*in.Redis, AuthOptions(c.App.JWTAuth));
  if (!auther) return Fail(std::move(auther.error()));
  in.Auth = std::move(*auther);

  // 3. etcd client.
  auto etcd_client = steps.etcd(ctx, c);
  if (!etcd_client) return Fail(std::move(etcd_client.error()));
  in.Client = std::move(*etcd_client);
  wired.cleanup.Add("etcd", [&in] {
    // Closing the channel cannot fail.
    in.Client.reset();
  });

  // 5. Platform client (connections open on first use).
  auto api = steps.platform(*in.Client, c);
  if (!api) return Fail(std::move(api.error()));
  in.API = std::move(api->client);
  wired.cleanup.Add("platform client", std::move(api->cleanup));

  // The driver link starts empty; driver processes register as they connect.
  // Settings of 0 or less fall back to the link's defaults.
  auto positive = [](int value) { return value > 0 ? static_cast<std::size_t>(value) : 0; };
  in.Link = std::make_unique<link::Link>(link::LinkOptions{
      .max_wait = std::chrono::seconds(positive(c.Service.DriverWaitLimit)),
      .queue_length = positive(c.Service.DriverQueueLength),
      .queue_bytes = positive(c.Service.DriverQueueSize) * 1024 * 1024,
      .write_timeout = std::chrono::seconds(positive(c.Service.DriverWriteTimeout))});
  in.Instances = std::make_unique<link::UnconfiguredInstanceLookup>();
  in.Reloader = std::make_unique<link::UnconfiguredGroupReloader>();

  return wired;
}

Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c) {
  return BuildInjector(ctx, c, DefaultSteps());
}

}  // namespace zolvex::app
