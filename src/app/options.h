#pragma once

// Start-up options, filled by option functions before anything else runs.

#include <functional>
#include <string>

namespace zolvex::app {

struct Options {
  std::string ConfigFile;  // path of the configuration file from the command line
  std::string Version;     // the build-time version
};

using Option = std::function<void(Options&)>;

inline Option SetConfigFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigFile = path; };
}
inline Option SetVersion(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}

}  // namespace zolvex::app
