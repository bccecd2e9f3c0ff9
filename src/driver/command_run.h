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
#include <nlohmann/json.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"
#include "driver/attempt.h"
#include "driver/command.h"
#include "driver/command_deps.h"
#include "driver/command_records.h"

namespace zolvex::driver {

inline constexpr int kCodeEmptyTable = 130010052;     // "工作表id为空"
inline constexpr int kCodeEmptyDevice = 130010053;    // "设备id为空"
inline constexpr int kCodeScriptFailed = 130010035;   // the parameter script failed
inline constexpr int kCodeEncodePayload = 130010036;  // the payload could not be encoded
inline constexpr int kCodeTableSchema = 130010034;    // the table schema could not be read

// The wording of the one message that differs between a single run and a batch.
enum class ScriptWording { kRun, kBatch };

// One attempt (`run`) of a command on its device. Errors: 130010052, 130010053 (before anything
// is recorded), 130010032, 130010033, the resolution's (130010054, 130010055, 130010041,
// 130010020), 130010035, 130010036, 130010037, and the round trip's unchanged.
boost::asio::awaitable<Result<nlohmann::json>> CommandAttempt(CommandDeps& deps, Ctx ctx,
                                                              Caller caller, Command command);

// Runs the definition's "paramsScript" over each of its "params" (replacing the values), with
// the debug lines of a run; a failure is wrapped with 130010035.
boost::asio::awaitable<Status> ApplyScript(CommandDeps& deps, const Ctx& ctx,
                                           const std::string& project, nlohmann::json& definition,
                                           ScriptWording wording);

struct WriteTag;

// The entry points of the single-device command path: commands with their retries, and tag
// writes (driver/tag_write.h).
class CommandRunner {
 public:
  explicit CommandRunner(CommandDeps deps);

  // Attempts while "retry" >= 0 are left, each with a fresh copy of the command, until one
  // succeeds; the answer is the last attempt's. A negative "retry" makes one attempt (it never
  // answers success without having asked the driver).
  boost::asio::awaitable<Result<nlohmann::json>> Run(Ctx ctx, Caller caller, Command command);

  // One attempt (CommandAttempt).
  boost::asio::awaitable<Result<nlohmann::json>> RunOnce(Ctx ctx, Caller caller, Command command);

  // One tag write (the free WriteTagOnce of driver/tag_write.h).
  boost::asio::awaitable<Result<nlohmann::json>> WriteTagOnce(Ctx ctx, Caller caller,
                                                              WriteTag request);

 private:
  CommandDeps deps_;
};

}  // namespace zolvex::driver
