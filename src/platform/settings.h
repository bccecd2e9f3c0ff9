#pragma once

// Pure helpers of the platform client's settings: which settings win, what the log lines show,
// which registry metadata a service's instances must match and which calls carry a token.

#include <map>
#include <string>
#include <string_view>

#include "config/config.h"

namespace zolvex::platform {

inline constexpr std::string_view kDefaultEtcdConfig = "/zolvex/config/pro.json";
inline constexpr int kDefaultTimeout = 120;    // seconds
inline constexpr int kConnectionTimeout = 60;  // seconds, when a connection finds Timeout 0
inline constexpr int kDefaultLimit = 100;      // MiB
inline constexpr std::string_view kDefaultProject = "default";

// The service's own settings with what they leave empty taken from the platform-wide `App.API`
// section: texts that are empty, maps without entries, Timeout and Limit of 0 and a false Debug.
// The service's own values win wherever it gives one.
config::APIConfig FillEmpty(config::APIConfig own, const config::APIConfig& shared);

// The settings as one log text, the secret key masked.
std::string MaskedText(const config::APIConfig& api);

// The metadata a registry instance of `service` must match (registry::InstanceAllowed): the
// service's entry in `Services` when it has metadata, else `Metadata`.
const config::TextMap& FilterFor(const config::APIConfig& api, std::string_view service);

// Whether a call of the full method name ("/spm.UserService/GetToken") gets the client's access
// token: the two token methods and the health watch go without.
bool CarriesToken(std::string_view method);

// The "x-request-project" value of an operation.
inline std::string ProjectHeader(std::string_view project_id) {
  return project_id.empty() ? std::string(kDefaultProject) : std::string(project_id);
}

}  // namespace zolvex::platform
