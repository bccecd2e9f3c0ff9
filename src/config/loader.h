#pragma once

// The two loading steps behind Load and MustLoad (config.h), in the order they run:
//
//   ScanFile  the file source, then the environment
//   Scan      when App.Etcd.Endpoints and App.EtcdConfig are both set: the etcd documents under
//             App.EtcdConfig, then the file source, then the environment (so the file and the
//             environment override etcd documents key by key). Endpoints without a prefix (etcd
//             used for the registry only) read no documents and log kNoEtcdDocuments at info level.
//
// Each step merges its sources into the settings store and decodes the whole store into a fresh
// record, which replaces `out` only on success. Errors name the failing step, e.g.
// "load本地配置错误:configs/config.yml: unknown configuration format \"yml\" ...".

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace zolvex::config {

// The name that heads the store's merge and decode errors ("config: 合并本地配置错误:...").
inline constexpr std::string_view kStoreName = "config";

// Logged when etcd endpoints are set without a prefix of configuration documents.
inline constexpr std::string_view kNoEtcdDocuments = "未配置App.EtcdConfig, 不读取etcd中的配置文档";

// The merged settings of every step so far.
class SettingsStore {
 public:
  Status Merge(const nlohmann::json& map);
  const nlohmann::json& Tree() const { return tree_; }

 private:
  nlohmann::json tree_ = nlohmann::json::object();
};

Status ScanFile(std::string_view path, SettingsStore& store, Config& out);

Status Scan(std::string_view path, std::string_view prefix, const EtcdClientConfig& etcd,
            SettingsStore& store, Config& out, const EtcdFactory& factory);

}  // namespace zolvex::config
