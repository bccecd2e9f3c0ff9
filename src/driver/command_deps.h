#pragma once

// What the command path works with: who asks, and the services an attempt calls. Shared by the
// command run, the tag write and the batch run (driver/attempt.h).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::link {
class DriverLink;
}
namespace zolvex::platform {
class Client;
}

namespace zolvex::driver {

class Driver;
class CommandRecords;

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
// Runs a parameter script's `handler` with one argument in `project`'s interpreters and returns
// its result.
using RunScript = std::function<boost::asio::awaitable<Result<nlohmann::json>>(
    Ctx ctx, std::string project, std::string script, nlohmann::json argument)>;

// What the command path works with. Copies share the services.
struct CommandDeps {
  platform::Client& platform;
  link::DriverLink& link;
  Driver& driver;  // the device map
  CommandRecords& records;
  NotifyFlows notify;
  RunScript script;
};

}  // namespace zolvex::driver
