/*
 * Keeps the process-wide record and the list of unknown keys in function-local statics, so each is
 * built on first use, whatever the order of static initialisation. MustLoad loads into a local
 * result, checks its ports and only then moves it into place, so a record that fails the check is
 * never published through C(). The functions that take a Config work on the record they are given,
 * and their short forms pass C(). Printing goes through MaskedJSON, which keeps secrets out of the
 * output.
 */
#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "common/json.h"
#include "config/record_codec.h"
#include "etcd/client.h"

namespace zolvex::config {
namespace {

Config& Global() {
  static Config config;
  return config;
}

std::vector<UnknownKey>& GlobalUnknown() {
  static std::vector<UnknownKey> keys;
  return keys;
}

Status CheckPort(std::string_view key, int port, bool any_port) {
  if (port < 0 || port > 65535) return Fail(Errorf("{}: 端口 {} 不在0-65535之间", key, port));
  if (port == 0 && !any_port) {
    // The key must end in "Port": the hint cuts those four letters off and puts AnyPort in their
    // place, so App.Server.HTTP.Port gives App.Server.HTTP.AnyPort.
    return Fail(Errorf("{}: 端口未配置或为0 (由系统选择空闲端口时另设{}AnyPort: true)", key,
                       key.substr(0, key.size() - std::string_view("Port").size())));
  }
  return {};
}

}  // namespace

EtcdFactory DefaultEtcdFactory() {
  return [](const etcd::Options& options) { return etcd::Client::Create(options); };
}

void MustLoad(std::string_view path) {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished, and their own path is ignored.
  std::call_once(once, [path] {
    auto loaded = Load(path, DefaultEtcdFactory(), &GlobalUnknown());
    // Only a loaded record has ports to check. A failed load hands its error on instead, so both
    // kinds of failure share the exit below.
    Status checked = loaded ? CheckListenPorts(*loaded) : Status(Fail(loaded.error()));
    if (!checked) {
      // The logger is not set up yet: a misspelt key that caused the failure is named here.
      for (const UnknownKey& key : GlobalUnknown()) {
        std::fprintf(stderr, "%s\n", UnknownKeyWarning(key).c_str());
      }
      std::fprintf(stderr, "%s\n", checked.error().Text().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
    Global() = std::move(*loaded);
  });
}

const Config& C() { return Global(); }

const std::vector<UnknownKey>& UnknownKeys() { return GlobalUnknown(); }

std::string UnknownKeyWarning(const UnknownKey& key) {
  if (key.nearest.empty()) return fmt::format("未知的配置项 {}", key.path);
  return fmt::format("未知的配置项 {}, 最接近的已知配置项: {}", key.path, key.nearest);
}

Status CheckListenPorts(const Config& config) {
  const ServerConfig& server = config.App.Server;
  // HTTP is checked first, so when both ports are wrong the error names the HTTP one.
  if (auto status = CheckPort("App.Server.HTTP.Port", server.HTTP.Port, server.HTTP.AnyPort);
      !status) {
    return status;
  }
  return CheckPort("App.Server.GRPC.Port", server.GRPC.Port, server.GRPC.AnyPort);
}

bool IsDebugMode(const Config& config) { return config.App.RunMode == "debug"; }

bool IsDebugMode() { return IsDebugMode(C()); }

Result<std::string> MaskedJSON(const Config& config) {
  try {
    // Invalid UTF-8 (an ENC(...) value may decode to any bytes) is shown as U+FFFD.
    return EscapeHtmlInJson(
        EncodeMasked(config).dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

void PrintWithJSON(const Config& config, std::ostream& out) {
  if (!config.App.PrintConfig) return;
  auto text = MaskedJSON(config);
  if (!text) {
    out << "[CONFIG] JSON marshal error: " << text.error().Text() << '\n';
    return;
  }
  out << *text << '\n';
}

void PrintWithJSON() { PrintWithJSON(C(), std::cout); }

}  // namespace zolvex::config
