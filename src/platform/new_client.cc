/*
 * Builds the platform client from the service's own settings and the shared ones kept in etcd.
 * NewClient settles the configuration prefix, reads the shared section under it, fills the gaps,
 * applies the default timeout and only then constructs the client. A failed read ends the
 * creation, while a missing section does not.
 */
#include "platform/new_client.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "config/loader.h"
#include "config/record_codec.h"
#include "config/source.h"
#include "config/tree.h"
#include "log/log.h"
#include "platform/client.h"
#include "platform/client_impl.h"
#include "platform/settings.h"

namespace zolvex::platform {
namespace {

Error Wrapped(std::string_view text, const Error& cause) {
  return WrapText(cause, fmt::format("{}{}", text, cause.Text()));
}

// The `App.API` section of the platform-wide configuration under `prefix` (plus the environment);
// nullopt when the documents have none or an empty one.
Result<std::optional<config::APIConfig>> ReadShared(etcd::Client& etcd, const std::string& prefix,
                                                    std::chrono::seconds timeout) {
  auto etcd_source = config::NewEtcdSource(etcd, prefix, Ctx().WithTimeout(timeout));
  if (!etcd_source) return Fail(Wrapped("查询配置中心错误, ", etcd_source.error()));
  std::vector<std::unique_ptr<config::Source>> sources;
  sources.push_back(std::move(*etcd_source));
  sources.push_back(config::NewEnvSource());
  auto close = [&sources] {
    for (const auto& source : sources) {
      // A source that fails to close is only logged, since the configuration has already been read
      // by then.
      if (auto closed = source->Close(); !closed) {
        log::Error(Ctx(), "配置中心关闭错误, {}", closed.error().Text());
      }
    }
  };
  auto loaded = config::LoadSources(sources);
  // Closes the sources before the result is examined, so that each return below leaves none of
  // them open.
  close();
  if (!loaded) return Fail(Wrapped("加载配置中心错误, ", loaded.error()));
  if (!loaded->is_object()) {
    return Fail(Wrapped("配置解析错误, ", Error("the documents are not a map")));
  }
  config::SettingsStore store;
  if (auto merged = store.Merge(*loaded); !merged) {
    return Fail(Wrapped("合并配置错误, ", merged.error()));
  }
  const auto* app = config::FindKey(store.Tree(), "App");
  const auto* section = app == nullptr ? nullptr : config::FindKey(*app, "API");
  // A missing, null or empty section counts as no shared settings and is not an error.
  if (section == nullptr || section->is_null() || (section->is_object() && section->empty())) {
    return std::optional<config::APIConfig>();
  }
  auto decoded = config::DecodeAPIConfig(*section);
  if (!decoded) return Fail(Wrapped("复制配置错误, ", decoded.error()));
  return std::optional<config::APIConfig>(std::move(*decoded));
}

}  // namespace

Result<NewClientResult> NewClient(etcd::Client& etcd, const config::APIConfig& api,
                                  ClientOptions options) {
  config::APIConfig settings = api;
  if (settings.EtcdConfig.empty()) settings.EtcdConfig = std::string(kDefaultEtcdConfig);
  auto shared = ReadShared(etcd, settings.EtcdConfig, options.etcd_timeout);
  if (!shared) return Fail(shared.error());
  if (*shared) settings = FillEmpty(std::move(settings), **shared);
  // Comes after the merge, because a default set earlier would look like the service's own value
  // and hide a shared timeout.
  if (settings.Timeout == 0) settings.Timeout = kDefaultTimeout;

  auto client = std::make_unique<ClientImpl>(etcd, std::move(settings), std::move(options));
  // Moving the unique_ptr does not move the client, so this pointer stays good for the cleanup,
  // but only while the caller keeps result.client alive.
  auto* raw = client.get();
  NewClientResult result;
  result.client = std::move(client);
  result.cleanup = [raw] { raw->Close(); };
  return result;
}

}  // namespace zolvex::platform
