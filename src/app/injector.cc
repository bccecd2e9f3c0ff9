#include "app/injector.h"

#include "etcd/client.h"
#include "log/log.h"

namespace zolvex::app {

Injector::Injector() = default;
Injector::~Injector() = default;
Injector::Injector(Injector&&) noexcept = default;
Injector& Injector::operator=(Injector&&) noexcept = default;

namespace {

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

}  // namespace

Steps DefaultSteps() {
  Steps steps;
  steps.etcd = NewEtcdClient;
  return steps;
}

Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c, const Steps& steps) {
  Wired wired;
  wired.injector = std::make_unique<Injector>();
  Injector& in = *wired.injector;

  // etcd client.
  auto etcd_client = steps.etcd(ctx, c);
  if (!etcd_client) return Fail(std::move(etcd_client.error()));
  in.Client = std::move(*etcd_client);
  wired.cleanup.Add("etcd", [&in, ctx] {
    // Closing the channel cannot fail here; the log line stays for the day it can.
    in.Client.reset();
  });

  return wired;
}

Result<Wired> BuildInjector(const Ctx& ctx, const config::Config& c) {
  return BuildInjector(ctx, c, DefaultSteps());
}

}  // namespace zolvex::app
