#include "platform/settings.h"

#include <fmt/format.h>

namespace zolvex::platform {
namespace {

void FillText(std::string& own, const std::string& shared) {
  if (own.empty()) own = shared;
}

// "map[k1:v1 k2:v2]", the way the settings' maps read in log lines.
std::string MapText(const config::TextMap& map) {
  std::string text = "map[";
  for (const auto& [key, value] : map) {
    if (text.size() > 4) text += ' ';
    text += key + ":" + value;
  }
  return text + "]";
}

}  // namespace

config::APIConfig FillEmpty(config::APIConfig own, const config::APIConfig& shared) {
  FillText(own.EtcdConfig, shared.EtcdConfig);
  if (own.Metadata.empty()) own.Metadata = shared.Metadata;
  if (own.Services.empty()) own.Services = shared.Services;
  FillText(own.Type, shared.Type);
  FillText(own.ProjectId, shared.ProjectId);
  FillText(own.AK, shared.AK);
  FillText(own.SK, shared.SK);
  if (own.Timeout == 0) own.Timeout = shared.Timeout;
  if (own.Limit == 0) own.Limit = shared.Limit;
  if (!own.Debug) own.Debug = shared.Debug;
  return own;
}

std::string MaskedText(const config::APIConfig& api) {
  std::string services;
  for (const auto& [name, service] : api.Services) {
    if (!services.empty()) services += ' ';
    services += fmt::format("{}:{{Metadata:{}}}", name, MapText(service.Metadata));
  }
  return fmt::format(
      "{{EtcdConfig:{} Metadata:{} Services:map[{}] Type:{} ProjectId:{} AK:{} SK:{} Timeout:{} "
      "Limit:{} Debug:{}}}",
      api.EtcdConfig, MapText(api.Metadata), services, api.Type, api.ProjectId, api.AK,
      api.SK.empty() ? "" : std::string(config::kSecretMask), api.Timeout, api.Limit, api.Debug);
}

const config::TextMap& FilterFor(const config::APIConfig& api, std::string_view service) {
  if (auto it = api.Services.find(std::string(service));
      it != api.Services.end() && !it->second.Metadata.empty()) {
    return it->second.Metadata;
  }
  return api.Metadata;
}

bool CarriesToken(std::string_view method) {
  return method != "/spm.UserService/GetToken" && method != "/core.AppService/GetToken" &&
         method != "/grpc.health.v1.Health/Watch";
}

}  // namespace zolvex::platform
