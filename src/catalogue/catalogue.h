#pragma once

// The driver catalogue and driver installation. Downloading, unpacking and starting a driver are
// the operations service's work (ops/operations.h); this module signs and relays the requests and
// passes the answers on.
//
// Every error is a status-400 response error:
//   130010045  the request could not be signed (key missing or invalid), wrapped
//   130010046  an answer that cannot be decoded (an error body, or a success body of the wrong
//              shape), wrapped
//   130010047  the operations service answered outside 200-204: its "error"."message"
//   130010048  the request failed on its way (connection, time-out), wrapped
//   130010049  "实例id为空": an installation without instance id
//   130010056  the installation's instance cannot be read, wrapped
//
// The operations are coroutines that resume on the caller's executor; they keep no state.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::ops {
class OperationsClient;
}
namespace zolvex::instances {
class DriverInstanceBase;
}

namespace zolvex::catalogue {

inline constexpr int kCodeOpsSign = 130010045;
inline constexpr int kCodeOpsDecode = 130010046;
inline constexpr int kCodeOpsRemote = 130010047;
inline constexpr int kCodeOpsTransport = 130010048;
inline constexpr int kCodeInstallNoInstance = 130010049;  // "实例id为空"
inline constexpr int kCodeInstallInstance = 130010056;

// A catalogue entry: {"name", "driverId", "driverType", "description", "version",
// "localVersion", "url"}. "version" is the available version, "localVersion" the installed one,
// "url" the package's address.
struct DriverInfo {
  std::string name;
  std::string driver_id;
  std::string driver_type;
  std::string description;
  std::string version;
  std::string local_version;
  std::string url;
  bool operator==(const DriverInfo&) const = default;
};

// An installation request: {"id", "projectId", "url", "instanceId", "groupId"}. "groupId" is
// filled from the instance record.
struct DriverInstallParam {
  std::string id;
  std::string project_id;
  std::string url;
  std::string instance_id;
  std::string group_id;
  bool operator==(const DriverInstallParam&) const = default;
};

// The stages of an installation, as the operations service reports them. "progress" is a number
// (0 to 100 in practice).
struct DownloadStage {
  double progress = 0;
  std::string url;
  std::string err;  // omitted when empty
  bool operator==(const DownloadStage&) const = default;
};
struct InstallStage {
  double progress = 0;
  std::string name;
  std::string err;
  bool operator==(const InstallStage&) const = default;
};
struct RunStage {
  double progress = 0;
  std::string name;
  std::string out_info;  // "outInfo"
  std::string err;
  bool operator==(const RunStage&) const = default;
};

// An installation's progress: {"id", "err"?, "download"?, "install"?, "run"?}; a stage is absent
// until the operations service reports it, "err" when it is empty.
struct InstallInfo {
  std::string id;
  std::string err;
  std::optional<DownloadStage> download;
  std::optional<InstallStage> install;
  std::optional<RunStage> run;
  bool operator==(const InstallInfo&) const = default;
};

// The catalogue of a project.
struct DriverCatalogue {
  std::int64_t count = 0;
  std::vector<DriverInfo> drivers;
};

// JSON forms with the keys in the order above. Reading takes missing keys and nulls as empty (a
// null stage as absent) and fails on a value of the wrong kind.
void to_json(nlohmann::json& json, const DriverInfo& value);
void to_json(nlohmann::ordered_json& json, const DriverInfo& value);
Result<DriverInfo> ReadDriverInfo(const nlohmann::json& json);
void to_json(nlohmann::json& json, const DriverInstallParam& value);
void to_json(nlohmann::ordered_json& json, const DriverInstallParam& value);
Result<DriverInstallParam> ReadInstallParam(const nlohmann::json& json);
void to_json(nlohmann::json& json, const InstallInfo& value);
void to_json(nlohmann::ordered_json& json, const InstallInfo& value);
Result<InstallInfo> ReadInstallInfo(const nlohmann::json& json);

// The drivers available to `project` (GET /api/backend/driver?projectId=<project>).
boost::asio::awaitable<Result<DriverCatalogue>> Query(ops::OperationsClient& ops, Ctx ctx,
                                                      std::string project);

// Installs the driver package `param.url` for the instance `param.instance_id` of
// `param.project_id`: reads the instance (130010049 without an id, 130010056 when unreadable),
// sets "groupId" to the instance's group and sends the request on. Answers the installation id.
boost::asio::awaitable<Result<std::string>> Install(ops::OperationsClient& ops,
                                                    instances::DriverInstanceBase& instances,
                                                    Ctx ctx, DriverInstallParam param);

// The progress of the installation `id`.
boost::asio::awaitable<Result<InstallInfo>> GetInstallInfo(ops::OperationsClient& ops, Ctx ctx,
                                                           std::string id);

}  // namespace zolvex::catalogue
