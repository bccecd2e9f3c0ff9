#pragma once

// The command run: one named command of the platform's data model on one device, through the
// driver process that serves the device. An attempt resolves the command's definition on the
// platform, converts numeric parameters, lets the definition's parameter script rewrite each
// parameter, records the attempt (instruct, relation, status line), tells the command flows
// ("send", then "success" or "fail"), sends the definition with the final parameters to the
// device's first instance, waits for the answer and records the outcome with an operation-log
// entry on the platform. `Run` repeats failed attempts as the request's "retry" says.
//
// Threading: shared by every request and driver call; keeps no state of its own. Runs proceed in
// parallel, each in its caller's Ctx; the wait for the driver ends with the answer or with that
// Ctx. Everything it is handed outlives it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/ctx.h"
#include "common/error.h"
#include "driver/command.h"
#include "driver/command_records.h"

namespace zolvex::link {
class DriverLink;
}
namespace zolvex::platform {
class Client;
}

namespace zolvex::driver {

class Driver;

inline constexpr int kCodeEmptyTable = 130010052;     // "工作表id为空"
inline constexpr int kCodeEmptyDevice = 130010053;    // "设备id为空"
inline constexpr int kCodeScriptFailed = 130010035;   // the parameter script failed
inline constexpr int kCodeEncodePayload = 130010036;  // the payload could not be encoded
inline constexpr int kCodeNoDeviceService = 130010037;  // "未找到运行设备采集的驱动服务"
inline constexpr int kCodeTableSchema = 130010034;      // the table schema could not be read

// Who asks for a command, and for whom.
struct Caller {
  std::string trigger_type;  // "user", "service" or the caller's "Request-Type" header
  std::string peer;          // the caller's IP address; empty for calls of other services
  std::string project;
  std::string user;  // user id
};

// Tells the command flows that `command` (the request as a JSON object) on a device reached
// `status` ("send", "success", "fail"). Never fails: problems are the flows' to log.
using NotifyFlows = std::function<boost::asio::awaitable<void>(
    Ctx ctx, const Caller& caller, std::string table, std::string device, std::string status,
    nlohmann::json command)>;
// Runs a parameter script's `handler` with one argument and returns its result.
using RunScript = std::function<boost::asio::awaitable<Result<nlohmann::json>>(
    Ctx ctx, std::string script, nlohmann::json argument)>;

// What the command path works with.
struct CommandDeps {
  platform::Client& platform;
  link::DriverLink& link;
  Driver& driver;  // the device map
  CommandRecords& records;
  NotifyFlows notify;
  RunScript script;
};

// The wording of the one message that differs between a single run and a batch.
enum class ScriptWording { kRun, kBatch };

class CommandRunner {
 public:
  explicit CommandRunner(CommandDeps deps);

  // Attempts while "retry" >= 0 are left, each with a fresh copy of the command, until one
  // succeeds; the answer is the last attempt's. A negative "retry" makes one attempt (it never
  // answers success without having asked the driver).
  boost::asio::awaitable<Result<nlohmann::json>> Run(Ctx ctx, Caller caller, Command command);

  // One attempt (`run`). Errors: 130010052, 130010053 (before anything is recorded), 130010032,
  // 130010033, the resolution's (130010054, 130010055, 130010041, 130010020), 130010035,
  // 130010036, 130010037, and the round trip's unchanged.
  boost::asio::awaitable<Result<nlohmann::json>> RunOnce(Ctx ctx, Caller caller, Command command);

  // Runs the definition's "paramsScript" over each of its "params" (replacing the values), with
  // the debug lines of a run; a failure is wrapped with 130010035.
  boost::asio::awaitable<Status> ApplyScript(const Ctx& ctx, nlohmann::json& definition,
                                             ScriptWording wording);

  CommandDeps& Deps() { return deps_; }

 private:
  // An attempt from its records to the driver's answer: `opened` tells whether the instruct was
  // stored.
  boost::asio::awaitable<Result<nlohmann::json>> Attempt(Ctx ctx, const Caller& caller,
                                                         const Command& command,
                                                         const std::string& serial, bool& opened,
                                                         std::string& success_desc);

  CommandDeps deps_;
};

// Whom the flows are told about when an attempt ends: the device, and the request as they see it.
struct FlowNotice {
  std::string table;
  std::string device;
  nlohmann::json request;
};

// How a command, tag write or batch attempt ends, whatever its `result`: its status line `line`
// (none when its instruct was not stored), then the flows told "success" or "fail" (when `notice`
// is given); beside these, at the same time, the platform's operation-log entry `entry`. A log
// entry the platform refuses is only logged, as "<log_failure>, <error>".
boost::asio::awaitable<void> FinishAttempt(CommandDeps& deps, Ctx ctx, Caller caller,
                                           std::optional<StatusLine> line,
                                           const Result<nlohmann::json>& result,
                                           std::optional<FlowNotice> notice, nlohmann::json entry,
                                           std::string log_failure);

// The operation-log entry of a single-device command, "message" "发送指令".
nlohmann::json CommandLogEntry(const Caller& caller, const Command& command);

}  // namespace zolvex::driver
