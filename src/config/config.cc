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

}  // namespace

EtcdFactory DefaultEtcdFactory() {
  return [](const etcd::Options& options) { return etcd::Client::Create(options); };
}

void MustLoad(std::string_view path) {
  static std::once_flag once;
  std::call_once(once, [path] {
    auto loaded = Load(path);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
    Global() = std::move(*loaded);
  });
}

const Config& C() { return Global(); }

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
