/*
 * Plays the operations service from a fixture and a clock value handed in by the caller. Create
 * checks the fixture once, so the other methods can rely on its shape. Install merely records a
 * start time; InfoOf works out the stages from that time whenever it is asked, with no thread or
 * timer behind it. Catalogue, Services and Remove first call Settle, which turns installations
 * finished by then into containers. The private helpers expect the caller to hold the lock, as it
 * is not recursive.
 */
#include "platform-sim/operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/ids.h"

namespace zolvex::platform_sim {
namespace {

using nlohmann::json;

// The order counts: a stage's index times the stage time is when it starts. The same names are the
// values allowed for "failStage".
constexpr std::array<std::string_view, 3> kStages = {"download", "install", "run"};

// The contains check must come first, since reading a missing key of a const json object is
// undefined.
bool IsText(const json& object, const char* key) {
  return object.contains(key) && object[key].is_string();
}

// A missing key and a value of another type both give "", so callers find either with one empty()
// check.
std::string TextOf(const json& object, const char* key) {
  return IsText(object, key) ? object[key].get<std::string>() : std::string();
}

// A "failStage" that is present but not text reads as "" and is refused like an unknown name.
Status CheckDriver(const json& driver) {
  if (!driver.is_object()) return Fail(Error("operations: a driver is not a JSON object"));
  for (const char* key : {"driverId", "url"}) {
    if (TextOf(driver, key).empty()) {
      return Fail(Errorf("operations: a driver has no \"{}\" text", key));
    }
  }
  if (driver.contains("failStage")) {
    const std::string stage = TextOf(driver, "failStage");
    if (std::find(kStages.begin(), kStages.end(), stage) == kStages.end()) {
      return Fail(
          Errorf("operations: driver \"{}\": failStage \"{}\" is not download, install "
                 "or run",
                 TextOf(driver, "driverId"), driver["failStage"].dump()));
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Operations>> Operations::Create(const json& fixture,
                                                       std::chrono::milliseconds stage_time) {
  // InfoOf divides by the stage time, so zero must not get past here.
  if (stage_time.count() <= 0) return Fail(Error("operations: the stage time must be positive"));
  if (fixture.is_null()) {
    return std::unique_ptr<Operations>(new Operations("docker", json::array(), {}, stage_time));
  }
  if (!fixture.is_object()) return Fail(Error("operations: not a JSON object"));
  // An absent "runEnv" means "docker"; one that is present but not text becomes "" and is refused
  // below.
  const std::string run_env = fixture.contains("runEnv") ? TextOf(fixture, "runEnv") : "docker";
  if (run_env.empty()) return Fail(Error("operations: \"runEnv\" is not a non-empty text"));
  json drivers = fixture.value("drivers", json::array());
  if (!drivers.is_array()) return Fail(Error("operations: \"drivers\" is not a list"));
  for (const auto& driver : drivers) {
    if (auto checked = CheckDriver(driver); !checked) return Fail(checked.error());
  }
  const json containers = fixture.value("containers", json::array());
  if (!containers.is_array()) return Fail(Error("operations: \"containers\" is not a list"));
  std::map<std::string, Container> running;
  for (const auto& container : containers) {
    if (!container.is_object() || TextOf(container, "name").empty()) {
      return Fail(Error("operations: a container has no \"name\" text"));
    }
    // "state" and "version" may be missing and are then empty. When a name occurs twice, the later
    // entry wins.
    running[TextOf(container, "name")] = {TextOf(container, "state"), TextOf(container, "version")};
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Operations>(
      new Operations(run_env, std::move(drivers), std::move(running), stage_time));
}

Operations::Operations(std::string run_env, json drivers, std::map<std::string, Container> running,
                       std::chrono::milliseconds stage_time)
    : run_env_(std::move(run_env)),
      drivers_(std::move(drivers)),
      stage_time_(stage_time),
      containers_(std::move(running)) {}

std::string Operations::ContainerName(std::string_view project, std::string_view instance,
                                      std::string_view driver_id) {
  return fmt::format("{}-{}-{}", project, instance, driver_id);
}

json Operations::Catalogue(std::string_view project, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Settling under the same lock lets an installation that has finished by `now` show up in this
  // very answer.
  Settle(now);
  json list = json::array();
  // Copies each driver, because the entry is changed below and the catalogue must stay as loaded.
  for (json driver : drivers_) {
    driver.erase("failStage");  // the stand-in's own key
    const std::string installed = InstalledVersion(project, TextOf(driver, "driverId"));
    // Without a finished installation the fixture's own "localVersion" stays.
    if (!installed.empty()) driver["localVersion"] = installed;
    list.push_back(std::move(driver));
  }
  return list;
}

Result<std::string> Operations::Install(const json& param, Clock::time_point now) {
  if (!param.is_object()) return Fail(Error("the installation request is not a JSON object"));
  for (const char* key : {"projectId", "instanceId", "url"}) {
    if (TextOf(param, key).empty()) {
      return Fail(Errorf("the installation request has no \"{}\"", key));
    }
  }
  std::lock_guard lock(mu_);
  Installation installation;
  installation.id = NewObjectId();
  installation.param = param;
  installation.started = now;
  const std::string url = TextOf(param, "url");
  // The first driver with this url is taken. If none matches, `driver` stays empty and `container`
  // stays "", and InfoOf reports a failed download.
  for (const auto& driver : drivers_) {
    if (TextOf(driver, "url") == url) {
      installation.driver = driver;
      installation.container = ContainerName(
          TextOf(param, "projectId"), TextOf(param, "instanceId"), TextOf(driver, "driverId"));
      break;
    }
  }
  installations_.push_back(installation);
  return installation.id;
}

// Each stage takes one stage time and starts when the one before it ends. A stage that fails
// stops halfway with its error, which is also the installation's; so does every stage when the
// container is removed before the end.
json Operations::InfoOf(const Installation& installation, Clock::time_point now) const {
  // A stopped installation is frozen at its removal: stopped 150 ms after the start and asked at
  // 400 ms, it still reports the state at 150 ms.
  const Clock::time_point until = installation.stopped ? std::min(now, *installation.stopped) : now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(until - installation.started, Clock::duration::zero()));
  const std::string url = TextOf(installation.param, "url");
  // Without a catalogue entry the download is made to fail. The later stages are then not reached,
  // which is why they may dereference `driver` unchecked.
  const std::string fail_stage =
      installation.driver ? TextOf(*installation.driver, "failStage") : "download";
  json info = {{"id", installation.id}};
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    // Time spent in this stage. With a stage time of 100 ms and 250 ms elapsed it is 250, 150 and
    // 50, giving progress 100, 100 and 50.
    const auto into = elapsed - stage_time_ * static_cast<int>(i);
    if (into.count() < 0) break;
    const std::string_view stage = kStages[i];
    // Capped at 100 while still 64 bits wide, so an installation finished long ago does not
    // overflow the int.
    int progress = static_cast<int>(std::min<std::int64_t>(100, into * 100 / stage_time_));
    std::string err;
    // A failing stage advances normally up to 50 and then stays there, however late it is asked
    // for.
    if (stage == fail_stage && progress >= 50) {
      progress = 50;
      err = installation.driver ? fmt::format("{} failed (the fixture makes it fail)", stage)
                                : fmt::format("download failed: no package at {}", url);
    }
    json entry = {{"progress", progress}};
    if (stage == "download") {
      entry["url"] = url;
      if (!err.empty()) entry["err"] = err;
    } else if (stage == "install") {
      entry["name"] = TextOf(*installation.driver, "name");
      // "install" and "run" carry an "err" even when it is empty, while "download" has one just on
      // failure. The "err" at the top level appears on failure alone, and that is the one the
      // other methods test for.
      entry["err"] = err;
    } else {
      entry["name"] = installation.container;
      entry["outInfo"] =
          progress == 100 ? fmt::format("container {} is running", installation.container) : "";
      entry["err"] = err;
    }
    info[std::string(stage)] = std::move(entry);
    if (!err.empty()) {
      info["err"] = err;
      return info;
    }
    // A later stage has no entry until the one before it is complete.
    if (progress < 100) break;
  }
  if (installation.stopped && !info.contains("err")) {
    const bool done = info.contains("run") && info["run"]["progress"] == 100;
    // Removal is reported at the top level alone; the stage that was cut short keeps its progress
    // and gets no error of its own.
    if (!done) info["err"] = "the container was removed before the installation finished";
  }
  return info;
}

// Asks InfoOf instead of comparing times, so failure and completion follow one set of rules. True
// also implies that `driver` is set, which Settle relies on.
bool Operations::Finished(const Installation& installation, Clock::time_point now) const {
  if (installation.stopped) return false;
  const json info = InfoOf(installation, now);
  return !info.contains("err") && info.contains("run") && info["run"]["progress"] == 100;
}

void Operations::Settle(Clock::time_point now) {
  for (auto& installation : installations_) {
    // `settled` makes this happen once per installation. Without it, a container that Remove has
    // erased would come back at the next call.
    if (installation.settled || !Finished(installation, now)) continue;
    installation.settled = true;
    // Replaces an entry of the same name, so installing again over an existing container updates
    // its version.
    containers_[installation.container] = {"running", TextOf(*installation.driver, "version")};
  }
}

std::string Operations::InstalledVersion(std::string_view project,
                                         std::string_view driver_id) const {
  std::string version;
  for (const auto& installation : installations_) {
    // The settled test comes first because it guarantees that `driver` is set for the dereference
    // after it.
    if (!installation.settled || TextOf(installation.param, "projectId") != project ||
        TextOf(*installation.driver, "driverId") != driver_id) {
      continue;
    }
    auto it = containers_.find(installation.container);
    // The loop runs on, so the latest started of several matching installations decides. One whose
    // container has been removed adds nothing.
    if (it != containers_.end()) version = it->second.version;
  }
  return version;
}

std::optional<json> Operations::Progress(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (const auto& installation : installations_) {
    // No Settle is needed, as the answer depends on the installation's times and not on the
    // container list.
    if (installation.id == id) return InfoOf(installation, now);
  }
  return std::nullopt;
}

json Operations::Services(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Settle(now);
  json services = json::array();
  for (const auto& [name, container] : containers_) {
    services.push_back(
        {{"name", name}, {"state", container.state}, {"version", container.version}});
  }
  return {{"runEnv", run_env_}, {"services", std::move(services)}};
}

bool Operations::Remove(std::string_view name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Must come before the erase: an installation that has just finished needs its container in the
  // map to be removed as a container, not stopped as unfinished.
  Settle(now);
  bool found = containers_.erase(std::string(name)) > 0;
  for (auto& installation : installations_) {
    // Several unfinished installations can share one container name; each of them is stopped.
    if (installation.container != name || installation.settled || installation.stopped) continue;
    if (InfoOf(installation, now).contains("err")) continue;  // failed: it leaves no container
    installation.stopped = now;
    found = true;
  }
  // True as well when there was no container yet and just an unfinished installation was stopped.
  return found;
}

}  // namespace zolvex::platform_sim
