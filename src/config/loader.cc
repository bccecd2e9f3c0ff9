#include "config/loader.h"

#include "config/record_codec.h"
#include "config/source.h"
#include "config/tree.h"
#include "etcd/client.h"
#include "log/log.h"

namespace zolvex::config {
namespace {

using nlohmann::json;

// The messages of one step's stages; the local and the etcd step differ only in these.
struct StepTexts {
  std::string_view load;
  std::string_view to_map;
  std::string_view merge;
  std::string_view decode;
  std::string_view close;
};

constexpr StepTexts kFileStep{"load本地配置错误:", "解析本地配置到map错误:", "合并本地配置错误:",
                              "解析本地配置到结构体错误:", "读本地配置错误:"};
constexpr StepTexts kEtcdStep{"load etcd配置错误:", "解析etcd配置到map错误:", "合并etcd配置错误:",
                              "解析etcd配置到结构体错误:", "关闭etcd配置源错误:"};

// "<text><cause>", keeping the cause for Error::Is.
Error Wrap(std::string_view text, const Error& cause) {
  return WrapText(cause, fmt::format("{}{}", text, cause.Text()));
}

// The same, headed by the store's name.
Error WrapStore(std::string_view text, const Error& cause) {
  return WrapText(cause, fmt::format("{}: {}{}", kStoreName, text, cause.Text()));
}

Result<json> ToMap(const json& tree) {
  if (!tree.is_object()) return Fail(Error("the merged settings are not a map"));
  return tree;
}

Status RunStep(const std::vector<std::unique_ptr<Source>>& sources, const StepTexts& texts,
               SettingsStore& store, Config& out) {
  auto loaded = LoadSources(sources);
  if (!loaded) return Fail(Wrap(texts.load, loaded.error()));
  auto map = ToMap(*loaded);
  if (!map) return Fail(Wrap(texts.to_map, map.error()));
  if (auto merged = store.Merge(*map); !merged) {
    return Fail(WrapStore(texts.merge, merged.error()));
  }
  auto record = DecodeConfig(store.Tree());
  if (!record) return Fail(WrapStore(texts.decode, record.error()));
  out = std::move(*record);
  return {};
}

void CloseAll(const std::vector<std::unique_ptr<Source>>& sources, const StepTexts& texts) {
  for (const auto& source : sources) {
    if (auto closed = source->Close(); !closed) {
      log::Info(Ctx(), "{}{}", texts.close, closed.error());
    }
  }
}

etcd::Options EtcdOptions(const EtcdClientConfig& etcd) {
  etcd::Options options;
  options.endpoints = etcd.Endpoints;
  // Without a time-out of its own the dial would wait for an unreachable etcd forever; the
  // client's default applies then.
  if (etcd.DialTimeout > 0) options.dial_timeout = std::chrono::seconds(etcd.DialTimeout);
  options.username = etcd.Username;
  options.password = etcd.Password;
  options.auto_sync_interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(etcd.AutoSyncInterval);
  return options;
}

}  // namespace

Status SettingsStore::Merge(const json& map) {
  try {
    MergeInto(tree_, map);
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  }
  return {};
}

Status ScanFile(std::string_view path, SettingsStore& store, Config& out) {
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(NewFileSource(std::string(path)));
  sources.push_back(NewEnvSource());
  auto status = RunStep(sources, kFileStep, store, out);
  CloseAll(sources, kFileStep);
  return status;
}

Status Scan(std::string_view path, std::string_view prefix, const EtcdClientConfig& etcd,
            SettingsStore& store, Config& out, const EtcdFactory& factory) {
  if (etcd.Endpoints.empty()) return {};
  if (prefix.empty()) {
    // etcd used for the service registry only: nothing to read, so no connection either.
    log::Info(Ctx(), "{}", kNoEtcdDocuments);
    return {};
  }
  etcd::Options options = EtcdOptions(etcd);
  auto client = factory(options);
  if (!client) return Fail(Wrap("读配置,etcd连接创建错误:", client.error()));

  // The document read gets the dial's time-out too, so that an etcd that stops answering after the
  // dial cannot hold start-up forever.
  Ctx ctx = Ctx().WithTimeout(options.dial_timeout);
  auto etcd_source = NewEtcdSource(**client, std::string(prefix), ctx);
  if (!etcd_source) return Fail(Wrap("读etcd配置错误:", etcd_source.error()));

  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::move(*etcd_source));
  sources.push_back(NewFileSource(std::string(path)));
  sources.push_back(NewEnvSource());
  auto status = RunStep(sources, kEtcdStep, store, out);
  CloseAll(sources, kEtcdStep);
  // The client closes its connection when released; closing cannot fail.
  return status;
}

Result<Config> Load(std::string_view path, const EtcdFactory& etcd,
                    std::vector<UnknownKey>* unknown) {
  SettingsStore store;
  Config config;
  if (auto status = ScanFile(path, store, config); !status) return Fail(status.error());
  const std::string prefix = config.App.EtcdConfig;
  const EtcdClientConfig etcd_settings = config.App.Etcd;
  if (auto status = Scan(path, prefix, etcd_settings, store, config, etcd); !status) {
    return Fail(status.error());
  }
  if (config.Service.Timeout == 0) config.Service.Timeout = 60;
  if (unknown != nullptr) {
    std::vector<UnknownKey> found = FindUnknownKeys(store.Tree());
    unknown->insert(unknown->end(), found.begin(), found.end());
  }
  return config;
}

}  // namespace zolvex::config
