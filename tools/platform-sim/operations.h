#pragma once

// The operations service as the stand-in plays it: a driver catalogue, installations that advance
// through their download, install and run stages as time passes, and the containers that finished
// installations leave behind (beside the fixture's own).
//
// Time is passed in by the caller (the HTTP routes pass the steady clock), so progress is a pure
// function of the time since an installation started. Thread-safe: every method takes the lock.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zolvex::platform_sim {

class Operations {
 public:
  using Clock = std::chrono::steady_clock;

  // `fixture`: {"runEnv": "docker", "drivers": [DriverInfo], "containers": [{"name", "state",
  // "version"}]}; null means none of them. A driver may carry "failStage" ("download", "install"
  // or "run"): its installations fail halfway through that stage. Each stage of an installation
  // takes `stage_time`.
  static Result<std::unique_ptr<Operations>> Create(const nlohmann::json& fixture,
                                                    std::chrono::milliseconds stage_time);

  // The catalogue for the project: the fixture's drivers, "localVersion" replaced by the version
  // of the project's finished installation of that driver.
  nlohmann::json Catalogue(std::string_view project, Clock::time_point now);

  // Starts an installation of a DriverInstallParam ({"id", "projectId", "url", "instanceId",
  // "groupId"}); returns its new id. "projectId", "instanceId" and "url" must be non-empty texts.
  // A url that is not in the catalogue is accepted and fails in the download stage.
  Result<std::string> Install(const nlohmann::json& param, Clock::time_point now);

  // The InstallInfo of an installation; nullopt for an unknown id.
  std::optional<nlohmann::json> Progress(std::string_view id, Clock::time_point now);

  // The ServiceInfo: {"runEnv", "services": [{"name", "state", "version"}]}, by name.
  nlohmann::json Services(Clock::time_point now);

  // Removes a container (an installation still under way for it is stopped); false when there is
  // no such container.
  bool Remove(std::string_view name, Clock::time_point now);

  // The name of the container an installation makes: project, instance and driver id joined
  // with "-".
  static std::string ContainerName(std::string_view project, std::string_view instance,
                                   std::string_view driver_id);

 private:
  struct Installation {
    std::string id;
    nlohmann::json param;
    std::optional<nlohmann::json> driver;  // the catalogue entry of the url
    std::string container;
    Clock::time_point started;
    std::optional<Clock::time_point> stopped;  // when its container was removed before the end
    bool settled = false;                      // its container has been put among the running ones
  };
  struct Container {
    std::string state;
    std::string version;
  };

  Operations(std::string run_env, nlohmann::json drivers, std::map<std::string, Container> running,
             std::chrono::milliseconds stage_time);

  nlohmann::json InfoOf(const Installation& installation, Clock::time_point now) const;
  bool Finished(const Installation& installation, Clock::time_point now) const;
  // The version of the project's running container of the driver; empty when none.
  std::string InstalledVersion(std::string_view project, std::string_view driver_id) const;
  // Moves the containers of installations finished by `now` among the running ones.
  void Settle(Clock::time_point now);

  const std::string run_env_;
  const nlohmann::json drivers_;
  const std::chrono::milliseconds stage_time_;

  std::mutex mu_;
  std::map<std::string, Container> containers_;  // guarded by mu_
  std::vector<Installation> installations_;      // guarded by mu_
};

}  // namespace zolvex::platform_sim
