#pragma once

// The wiring record: every long-lived object of the service, built once in a fixed order by
// BuildInjector, each with its clean-up on the returned chain (run in reverse order at shutdown).

#include <functional>
#include <memory>

#include "common/cleanup.h"
#include "common/ctx.h"
#include "common/error.h"
#include "config/config.h"

namespace zolvex {
class Runtime;
class BlockingPool;
}  // namespace zolvex

namespace zolvex::etcd {
class Client;
}  // namespace zolvex::etcd

namespace zolvex::redis {
class Client;
}  // namespace zolvex::redis

namespace zolvex::auth {
class Auther;
}  // namespace zolvex::auth

namespace zolvex::platform {
class Client;
struct NewClientResult;
}  // namespace zolvex::platform

namespace zolvex::store {
class Client;
class GroupWriter;
}  // namespace zolvex::store

namespace zolvex::instructs {
class DriverInstructModel;
class DriverInstructLogModel;
class DriverInstruct;
class DriverInstructLog;
}  // namespace zolvex::instructs

namespace zolvex::script {
class Runner;
}  // namespace zolvex::script

namespace zolvex::cron {
class CustomCron;
}  // namespace zolvex::cron

namespace zolvex::archive {
class InstructCycleModel;
class InstructCycle;
}  // namespace zolvex::archive

namespace zolvex::flows {
class TableDataCache;
class FlowLibrary;
class EventFlowTrigger;
class CommandFlowTrigger;
}  // namespace zolvex::flows

namespace zolvex::events {
class DriverEventModel;
class DriverEvent;
}  // namespace zolvex::events

namespace zolvex::ops {
class OperationsClient;
}  // namespace zolvex::ops

namespace zolvex::instances {
class DriverInstanceModel;
class DriverInstanceBase;
}  // namespace zolvex::instances

namespace zolvex::driver {
class Driver;
class CommandRecords;
class CommandRunner;
class BatchRunner;
}  // namespace zolvex::driver

namespace zolvex::link {
class Link;
class InstanceLookup;
class GroupReloader;
}  // namespace zolvex::link

namespace zolvex::app {

struct Injector {
  Injector();
  ~Injector();
  Injector(Injector&&) noexcept;
  Injector& operator=(Injector&&) noexcept;

  // The service's root Ctx: business objects and every request, call and background coroutine
  // derive theirs from it. Cancelled first when the service stops (by the host's clean-up), and by
  // the injector's own clean-up before the runtime stops.
  Ctx root;
  CancelHandle cancel_root;
  // The io_context threads of both servers and every business coroutine, and the threads of the
  // blocking libraries (Redis, SQL). Created first, stopped last.
  std::unique_ptr<zolvex::Runtime> io;
  std::unique_ptr<BlockingPool> pool;
  std::unique_ptr<redis::Client> redis;
  std::unique_ptr<auth::Auther> auth;
  // Shared by the service host's registry and the platform client.
  std::unique_ptr<etcd::Client> client;
  // The service cron scheduler (auto reload): timers on the runtime, stopped at shutdown.
  std::unique_ptr<cron::CustomCron> cron;
  // The platform's core, tenant, flow and flow-engine services.
  std::unique_ptr<platform::Client> api;
  // The relational store of the records (App.DB).
  std::unique_ptr<store::Client> store;
  // Instructs and their status lines.
  std::unique_ptr<instructs::DriverInstructModel> instruct_model;
  std::unique_ptr<instructs::DriverInstructLogModel> instruct_log_model;
  std::unique_ptr<instructs::DriverInstruct> instructs;
  std::unique_ptr<instructs::DriverInstructLog> instruct_logs;
  // The parameter-script runner, on threads of its own (Service.ScriptThreads).
  std::unique_ptr<script::Runner> scripts;

  // Archiving: the plans' own job scheduler (local time, on the runtime's timers), the storage
  // object and the business object with its job registry (resumed by app::StartArchive).
  std::unique_ptr<cron::CustomCron> job_scheduler;
  std::unique_ptr<archive::InstructCycleModel> cycle_model;
  std::unique_ptr<archive::InstructCycle> cycle;

  // The flow library (cached flow lists and table records) and the flow triggers.
  std::unique_ptr<flows::TableDataCache> flow_records;
  std::unique_ptr<flows::FlowLibrary> flow_library;
  std::unique_ptr<flows::EventFlowTrigger> event_flows;
  std::unique_ptr<flows::CommandFlowTrigger> command_flows;
  // Driver events; their flow triggers run in the background.
  std::unique_ptr<events::DriverEventModel> event_model;
  std::unique_ptr<events::DriverEvent> events;
  // The driver link: connected driver processes, their streams and round trips.
  std::unique_ptr<link::Link> link;
  // The operations service (container states and removal; App.Operation).
  std::unique_ptr<ops::OperationsClient> ops;
  // Driver instance records and the central Driver (selection, device map, reloads).
  std::unique_ptr<instances::DriverInstanceModel> instance_model;
  std::unique_ptr<instances::DriverInstanceBase> instance_base;
  std::unique_ptr<driver::Driver> driver;
  // The command path: records of every attempt (written in shared transactions by the group
  // writer), the command run and tag write, the batch runs.
  std::unique_ptr<store::GroupWriter> record_writer;
  std::unique_ptr<driver::CommandRecords> command_records;
  std::unique_ptr<driver::CommandRunner> commands;
  std::unique_ptr<driver::BatchRunner> batches;
  // What a driver's start stream needs: the instance record and the group reload.
  std::unique_ptr<link::InstanceLookup> instances;
  std::unique_ptr<link::GroupReloader> reloader;
};

struct Wired {
  std::unique_ptr<Injector> injector;
  CleanupChain cleanup;
};

// How each component is made; the defaults build the real ones. Tests replace steps to see the
// order of creation and clean-up, and a failing step.
struct Steps {
  std::function<Result<std::unique_ptr<redis::Client>>(const Ctx&, const config::Config&)> redis;
  // The client's keep-alive ticks and auto-sync run on the runtime, its name resolution on the
  // blocking pool.
  std::function<Result<std::unique_ptr<etcd::Client>>(const Ctx&, const config::Config&, Runtime&,
                                                      BlockingPool&)>
      etcd;
  std::function<Result<platform::NewClientResult>(etcd::Client&, const config::Config&)> platform;
  std::function<Result<std::unique_ptr<store::Client>>(const config::Config&, BlockingPool&)> store;
};
Steps DefaultSteps();

// Builds every component in order; on a failing step the clean-ups of the steps already done run
// in reverse order and that step's error is returned.
Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c, const Steps& steps);
Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c);

// Schedules the stored archive and clean plans of every project (once, after BuildInjector);
// fails when the projects cannot be listed.
Status StartArchive(Injector& injector);

}  // namespace zolvex::app
