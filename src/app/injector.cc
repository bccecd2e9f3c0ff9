#include "app/injector.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "archive/instruct_cycle.h"
#include "archive/instruct_cycle_model.h"
#include "auth/auther.h"
#include "common/cpus.h"
#include "common/runtime.h"
#include "cron/custom_cron.h"
#include "driver/batch_run.h"
#include "driver/command_records.h"
#include "driver/command_run.h"
#include "driver/driver.h"
#include "driver/start_hooks_adapter.h"
#include "etcd/client.h"
#include "events/driver_event.h"
#include "flows/command_trigger.h"
#include "flows/event_trigger.h"
#include "instances/driver_instance_base.h"
#include "instructs/driver_instruct.h"
#include "instructs/driver_instruct_log.h"
#include "link/link.h"
#include "link/start_hooks.h"
#include "log/log.h"
#include "ops/http_client.h"
#include "platform/client.h"
#include "platform/new_client.h"
#include "platform/operation_signature.h"
#include "redis/client.h"
#include "script/runner.h"
#include "store/group_writer.h"
#include "store/store.h"

namespace zolvex::app {

Injector::Injector() = default;
Injector::~Injector() = default;
Injector::Injector(Injector&&) noexcept = default;
Injector& Injector::operator=(Injector&&) noexcept = default;

namespace {

// Threads for blocking calls: Redis and SQL calls wait on the network, so more than the CPUs.
std::size_t BlockingThreads(const config::Config& c) {
  if (c.Service.BlockingThreads > 0) return static_cast<std::size_t>(c.Service.BlockingThreads);
  return std::max<std::size_t>(16, 4 * UsableCpus());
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

Result<std::unique_ptr<etcd::Client>> NewEtcdClient(const Ctx& ctx, const config::Config& c,
                                                    Runtime& runtime, BlockingPool& pool) {
  const auto& settings = c.App.Etcd;
  etcd::Options options;
  options.endpoints = settings.Endpoints;
  options.dial_timeout = std::chrono::seconds(settings.DialTimeout);
  options.username = settings.Username;
  options.password = settings.Password;
  options.auto_sync_interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.AutoSyncInterval);
  options.runtime = &runtime;
  options.blocking = &pool;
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

// The operations client's settings. A key that cannot be read is logged; requests then fail when
// they are signed, and the service still serves everything else.
ops::HttpOptions OperationsOptions(const Ctx& ctx, const config::OperationConfig& c) {
  ops::HttpOptions options;
  options.address = c.Address;
  if (!c.PrivateKey.empty()) {
    auto key = platform::LoadOperationKey(c.PrivateKey);
    if (key) {
      options.private_key = std::move(*key);
    } else {
      log::Warn(ctx, "读取运维服务签名私钥错误: {}", key.error().Text());
    }
  }
  return options;
}

}  // namespace

Steps DefaultSteps() {
  Steps steps;
  steps.redis = NewRedisClient;
  steps.etcd = NewEtcdClient;
  steps.platform = [](etcd::Client& etcd, const config::Config& c) {
    platform::ClientOptions options;
    options.reconnect = {.initial = std::chrono::milliseconds(c.Service.PlatformReconnectInitial),
                         .max = std::chrono::milliseconds(c.Service.PlatformReconnectMax)};
    return platform::NewClient(etcd, c.App.API, std::move(options));
  };
  steps.store = [](const config::Config& c, BlockingPool& pool) {
    return store::Client::NewDB(c.App.DB, pool);
  };
  return steps;
}

namespace {

// Service.RecordSpool, or its default: beside the SQLite database, else under ./data.
std::filesystem::path RecordSpool(const config::Config& c) {
  if (!c.Service.RecordSpool.empty()) return c.Service.RecordSpool;
  const std::filesystem::path sqlite = c.App.DB.Sqlite3.Path;
  if (c.App.DB.DBType == "sqlite3" && sqlite.has_parent_path() && sqlite.string() != ":memory:" &&
      sqlite.string().find("mode=memory") == std::string::npos) {
    return sqlite.parent_path() / "record-spool.jsonl";
  }
  return std::filesystem::path("data") / "record-spool.jsonl";
}

}  // namespace

Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c, const Steps& steps) {
  Wired wired;
  wired.injector = std::make_unique<Injector>();
  Injector& in = *wired.injector;

  in.io = std::make_unique<Runtime>(
      c.Service.IOThreads > 0 ? static_cast<std::size_t>(c.Service.IOThreads) : 0);
  in.io->Start();
  in.pool = std::make_unique<BlockingPool>(BlockingThreads(c));
  // Last: every clean-up step before it has drained its object's background tasks, so no frame
  // that points to a component is left suspended on the io_context when its threads stop.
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
  auto etcd_client = steps.etcd(ctx, c, *in.io, *in.pool);
  if (!etcd_client) return Fail(std::move(etcd_client.error()));
  in.client = std::move(*etcd_client);
  wired.cleanup.Add("etcd", [&in] {
    // Closing the channel cannot fail.
    in.client.reset();
  });

  // The service cron scheduler (auto reload). Stopped (its running jobs cancelled and awaited)
  // before the Driver and the store go, by the "auto reload" step below.
  in.cron = std::make_unique<cron::CustomCron>(in.io->Context(), in.root);
  wired.cleanup.Add("cron", [&in] { in.cron->Stop(); });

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
  in.flow_records = std::make_unique<flows::TableDataCache>(*in.redis, *in.pool, *in.api);
  in.flow_library = std::make_unique<flows::FlowLibrary>(*in.api);
  in.event_flows = std::make_unique<flows::EventFlowTrigger>(*in.flow_library, *in.flow_records);
  in.command_flows =
      std::make_unique<flows::CommandFlowTrigger>(*in.flow_library, *in.flow_records);
  in.event_model = std::make_unique<events::DriverEventModel>(*in.store);
  in.events = std::make_unique<events::DriverEvent>(
      *in.event_model, *in.api, *in.event_flows, in.io->Executor(), in.root,
      events::EventOptions{.max_in_flight = c.Service.EventFlowLimit});
  // Background flow triggers are cancelled and awaited before the store, the platform client and
  // Redis close.
  wired.cleanup.Add("event flows", [&in] { in.events->Close(); });

  // 7. The parameter-script runner: its lanes start now, their engines on first use.
  auto runner = script::Runner::Create(script::Options{
      .threads =
          c.Service.ScriptThreads > 0 ? static_cast<std::size_t>(c.Service.ScriptThreads) : 2,
      .time_limit = std::chrono::milliseconds(std::max(c.Service.ScriptTimeLimit, 0)),
      .memory_limit_mb = std::max(c.Service.ScriptMemoryLimit, 0)});
  if (!runner) return Fail(std::move(runner.error()));
  in.scripts = std::move(*runner);
  wired.cleanup.Add("script runner", [&in] { in.scripts.reset(); });

  // Archiving. Its scheduler stops (running plan jobs cancelled and awaited) before the model's
  // background batches are, and both before the store closes (clean-ups run in reverse order).
  in.cycle_model =
      std::make_unique<archive::InstructCycleModel>(*in.store, *in.api, in.io->Executor(), in.root);
  wired.cleanup.Add("archive batches", [&in] { in.cycle_model->Close(); });
  in.job_scheduler = std::make_unique<cron::CustomCron>(in.io->Context(), in.root);
  wired.cleanup.Add("job scheduler", [&in] { in.job_scheduler->Stop(); });
  in.cycle = std::make_unique<archive::InstructCycle>(*in.cycle_model, *in.job_scheduler, *in.api,
                                                      in.root);

  // The driver link starts empty; driver processes register as they connect.
  // Settings of 0 or less fall back to the link's defaults.
  auto positive = [](int value) { return value > 0 ? static_cast<std::size_t>(value) : 0; };
  in.link = std::make_unique<link::Link>(
      link::LinkOptions{
          .max_wait = std::chrono::seconds(positive(c.Service.DriverWaitLimit)),
          .queue_length = positive(c.Service.DriverQueueLength),
          .queue_bytes = positive(c.Service.DriverQueueSize) * 1024 * 1024,
          .write_timeout = std::chrono::seconds(positive(c.Service.DriverWriteTimeout))},
      in.root);

  // Driver instances and the central Driver over the link.
  auto ops_client = ops::NewHttpClient(OperationsOptions(ctx, c.App.Operation));
  if (!ops_client) return Fail(std::move(ops_client.error()));
  in.ops = std::move(*ops_client);
  in.instance_model = std::make_unique<instances::DriverInstanceModel>(*in.store, *in.api);
  in.instance_base =
      std::make_unique<instances::DriverInstanceBase>(*in.instance_model, *in.api, *in.ops);
  in.driver = std::make_unique<driver::Driver>(
      *in.instance_base, *in.api, *in.link, *in.cron,
      driver::DriverOptions{
          .tick_timeout = std::chrono::seconds(c.Service.Timeout > 0 ? c.Service.Timeout : 60)});
  in.instances = std::make_unique<driver::InstanceRecordLookup>(*in.instance_base);
  in.reloader = std::make_unique<driver::DriverGroupReloader>(*in.driver);
  // The auto-reload jobs reload through the Driver, the start streams' admissions and reloads
  // through the lookup and the reloader: both stop (cancelled and awaited) before these go and
  // before the store closes. The gRPC server has stopped by then (the host's clean-up), so no new
  // stream starts one.
  wired.cleanup.Add("auto reload", [&in] { in.cron->Stop(); });
  wired.cleanup.Add("link", [&in] { in.link->Close(); });

  // The command path. The records of a command's ending are written under the records' own Ctx,
  // so a request that ends early or is cut by shutdown still records its outcome; what the store
  // refuses is retried, and what is unstored at shutdown is spooled for the next start. Their
  // clean-up runs after the batch runs have ended (it is added first).
  in.record_writer = std::make_unique<store::GroupWriter>(*in.store);
  in.command_records = std::make_unique<driver::CommandRecords>(
      *in.record_writer, *in.api,
      driver::RecordOptions{
          .close_driver_instruct = c.Service.CloseDriverInstruct,
          .close_log_with_service = c.Service.CloseLogWithService,
          .write_limit =
              std::chrono::seconds(c.Service.RecordTimeout > 0 ? c.Service.RecordTimeout : 10),
          .backlog = c.Service.RecordBacklog > 0 ? static_cast<std::size_t>(c.Service.RecordBacklog)
                                                 : 10000,
          .spool = RecordSpool(c)},
      in.root);
  in.command_records->Start(in.io->Executor());
  wired.cleanup.Add("command records", [&in] { in.command_records->Stop(); });
  driver::CommandDeps command_deps{
      .platform = *in.api,
      .link = *in.link,
      .driver = *in.driver,
      .records = *in.command_records,
      .notify = [&in](Ctx ctx, const driver::Caller& caller, std::string table, std::string device,
                      std::string status, nlohmann::json command) -> boost::asio::awaitable<void> {
        flows::CommandCaller who{.trigger_type = caller.trigger_type, .user = caller.user};
        std::string project = caller.project;
        co_await in.command_flows->NotifyCommand(std::move(ctx), std::move(project), std::move(who),
                                                 std::move(table), std::move(device),
                                                 std::move(status), std::move(command));
      },
      .script = [&in](Ctx ctx, std::string project, std::string script,
                      nlohmann::json argument) -> boost::asio::awaitable<Result<nlohmann::json>> {
        std::vector<nlohmann::json> args;
        args.push_back(std::move(argument));
        co_return co_await in.scripts->Run(std::move(ctx), std::move(project), std::move(script),
                                           std::move(args));
      }};
  in.commands = std::make_unique<driver::CommandRunner>(command_deps);
  in.batches = std::make_unique<driver::BatchRunner>(
      command_deps, in.io->Executor(),
      driver::BatchOptions{.per_batch = c.Service.BatchRunParallel > 0
                                            ? static_cast<std::size_t>(c.Service.BatchRunParallel)
                                            : 32,
                           .total = c.Service.BatchRunLimit > 0
                                        ? static_cast<std::size_t>(c.Service.BatchRunLimit)
                                        : 256,
                           .max_devices = c.Service.BatchRunDevices > 0
                                              ? static_cast<std::size_t>(c.Service.BatchRunDevices)
                                              : 1000,
                           .driver_wait = std::chrono::seconds(
                               c.Service.DriverWaitLimit > 0 ? c.Service.DriverWaitLimit : 600)});
  wired.cleanup.Add("batch runs", [&in] { in.batches->Close(); });

  return wired;
}

Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c) {
  return BuildInjector(ctx, c, DefaultSteps());
}

Status StartArchive(Injector& injector) { return BlockOn(*injector.io, injector.cycle->Start()); }

}  // namespace zolvex::app
