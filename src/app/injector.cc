#include "app/injector.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "archive/instruct_cycle.h"
#include "archive/instruct_cycle_model.h"
#include "auth/auther.h"
#include "common/runtime.h"
#include "cron/custom_cron.h"
#include "etcd/client.h"
#include "instructs/driver_instruct.h"
#include "instructs/driver_instruct_log.h"
#include "link/link.h"
#include "link/start_hooks.h"
#include "log/log.h"
#include "platform/client.h"
#include "redis/client.h"
#include "store/store.h"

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
  // A stalled server must not hold a request for long: one short limit for dialling and replies.
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.Timeout);
  if (timeout.count() <= 0) timeout = std::chrono::seconds(2);
  options.dial_timeout = timeout;
  options.io_timeout = timeout;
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
  steps.store = [](const config::Config& c, BlockingPool& pool) {
    return store::Client::NewDB(c.App.DB, pool);
  };
  return steps;
}

Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c, const Steps& steps) {
  Wired wired;
  wired.injector = std::make_unique<Injector>();
  Injector& in = *wired.injector;

  in.io = std::make_unique<Runtime>();
  in.io->Start();
  in.pool = std::make_unique<BlockingPool>(BlockingThreads());
  wired.cleanup.Add("runtime", [&in] {
    in.io->Stop();
    in.pool->Stop();
  });
  std::tie(in.root, in.cancel_root) = Ctx().WithCancel();
  // Runs before the runtime stops (and again harmlessly after the host's clean-up did it), so that
  // nothing still running waits on the root when the threads go.
  wired.cleanup.Add("root", [cancel = in.cancel_root] { cancel.Cancel(); });

  // 1. Redis client.
  auto redis_client = steps.redis(ctx, c);
  if (!redis_client) return Fail(std::move(redis_client.error()));
  in.redis = std::move(*redis_client);
  // Coroutines (the token check of every request) reach Redis on one pipelined connection per io
  // thread instead of a blocking-pool thread.
  in.redis->UsePipelines(in.io->Context(), in.io->Threads());
  wired.cleanup.Add("redis", [&in, ctx] { redis::CloseAndLog(ctx, *in.redis); });

  // 2. Token service.
  auto auther = auth::NewAuth(*in.redis, AuthOptions(c.App.JWTAuth));
  if (!auther) return Fail(std::move(auther.error()));
  in.auth = std::move(*auther);

  // 3. etcd client.
  auto etcd_client = steps.etcd(ctx, c);
  if (!etcd_client) return Fail(std::move(etcd_client.error()));
  in.client = std::move(*etcd_client);
  wired.cleanup.Add("etcd", [&in] {
    // Closing the channel cannot fail.
    in.client.reset();
  });

  // 4. Platform client (connections open on first use).
  auto api = steps.platform(*in.client, c);
  if (!api) return Fail(std::move(api.error()));
  in.api = std::move(api->client);
  wired.cleanup.Add("platform client", std::move(api->cleanup));

  // 6. Relational store, then the record models and business objects over it.
  auto store_client = steps.store(c, *in.pool);
  if (!store_client) return Fail(std::move(store_client.error()));
  in.store = std::move(*store_client);
  wired.cleanup.Add("store", [&in] { in.store->Close(); });
  in.instruct_model = std::make_unique<instructs::DriverInstructModel>(*in.store);
  in.instruct_log_model = std::make_unique<instructs::DriverInstructLogModel>(*in.store);
  in.instructs = std::make_unique<instructs::DriverInstruct>(*in.instruct_model,
                                                             *in.instruct_log_model, *in.api);
  in.instruct_logs = std::make_unique<instructs::DriverInstructLog>(
      *in.instruct_log_model,
      instructs::LogOptions{.close_driver_instruct = c.Service.CloseDriverInstruct});

  // Archiving. Its scheduler stops before the store closes (clean-ups run in reverse order);
  // jobs still running see the root cancelled.
  in.cycle_model =
      std::make_unique<archive::InstructCycleModel>(*in.store, *in.api, in.io->Executor(), in.root);
  in.job_scheduler = std::make_unique<cron::CustomCron>(in.io->Context(), in.root);
  wired.cleanup.Add("job scheduler", [&in] { in.job_scheduler->Stop(); });
  in.cycle = std::make_unique<archive::InstructCycle>(*in.cycle_model, *in.job_scheduler, *in.api,
                                                      in.root);

  // The driver link starts empty; driver processes register as they connect.
  // Settings of 0 or less fall back to the link's defaults.
  auto positive = [](int value) { return value > 0 ? static_cast<std::size_t>(value) : 0; };
  in.link = std::make_unique<link::Link>(link::LinkOptions{
      .max_wait = std::chrono::seconds(positive(c.Service.DriverWaitLimit)),
      .queue_length = positive(c.Service.DriverQueueLength),
      .queue_bytes = positive(c.Service.DriverQueueSize) * 1024 * 1024,
      .write_timeout = std::chrono::seconds(positive(c.Service.DriverWriteTimeout))});
  in.instances = std::make_unique<link::UnconfiguredInstanceLookup>();
  in.reloader = std::make_unique<link::UnconfiguredGroupReloader>();

  return wired;
}

Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c) {
  return BuildInjector(ctx, c, DefaultSteps());
}

Status StartArchive(Injector& injector) {
  return boost::asio::co_spawn(injector.io->Executor(), injector.cycle->Start(),
                               boost::asio::use_future)
      .get();
}

}  // namespace zolvex::app
