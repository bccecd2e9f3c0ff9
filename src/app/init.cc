#include "app/init.h"

#include <unistd.h>

#include "app/injector.h"
#include "config/config.h"
#include "log/log.h"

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

}  // namespace

Result<CleanupChain> Init(const Ctx& ctx, const std::vector<Option>& option_fns) {
  Options options;
  for (const auto& fn : option_fns) fn(options);

  config::MustLoad(options.ConfigFile);
  const config::Config& c = config::C();
  config::PrintWithJSON();

  log::Info(ctx, "服务启动，运行模式：{}，版本号：{}，进程号：{}", c.App.RunMode, options.Version,
            ::getpid());

  if (auto installed = log::Install(LogOptions(c)); !installed) {
    return Fail(std::move(installed.error()));
  }

  auto wired = BuildInjector(ctx, c);
  if (!wired) return Fail(std::move(wired.error()));

  CleanupChain cleanup;
  // The injector lives until its own clean-up has run.
  std::shared_ptr<Injector> injector = std::move(wired->injector);
  cleanup.Add("injector", [injector, chain = std::make_shared<CleanupChain>(
                                         std::move(wired->cleanup))]() mutable { chain->Run(); });
  return cleanup;
}

}  // namespace zolvex::app
