#pragma once

// The status-line business object: status lines in their API form, and the handler of the lines
// that driver processes report for the commands they run.
//
// Threading: shared by every request and driver call; keeps no state of its own. Operations are
// coroutines that resume on the caller's executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instructs/instruct_model.h"
#include "records/driver_instruct.h"

namespace zolvex::instructs {

// The type of the lines that drivers report.
inline constexpr std::string_view kDriverLineType = "驱动";

// A status line as a driver reports it.
struct Log {
  std::string serial_no;             // "serialNo": the serial number sent with the request
  std::string status;                // "status"
  std::optional<std::int64_t> time;  // "time": milliseconds since the Unix epoch
  std::string desc;                  // "desc"

  // Reads {"serialNo", "status", "time", "desc"}: unknown keys are ignored, null counts as
  // absent, a key of another JSON type (a "time" that is not an integer) is an error.
  static Result<Log> FromJson(std::string_view payload);
};

struct LogListing {
  std::int64_t count = 0;  // as the store counts it (withCount / withoutBody), else 0
  std::vector<records::DriverInstructLogSchema> items;
};

struct LogOptions {
  // Service.CloseDriverInstruct: reported lines are accepted and not stored.
  bool close_driver_instruct = false;
  // The arrival time of a line that carries none; null means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class DriverInstructLog {
 public:
  // `logs` outlives the object.
  explicit DriverInstructLog(DriverInstructLogModel& logs, LogOptions options = {});

  // Stores the line and returns its id (the schema's, or a new one when it has none).
  asio::awaitable<Result<std::string>> Create(Ctx ctx, std::string project,
                                              records::DriverInstructLogSchema schema);
  asio::awaitable<Status> Update(Ctx ctx, std::string project, std::string id,
                                 records::DriverInstructLogSchema schema);
  asio::awaitable<Status> Replace(Ctx ctx, std::string project, std::string id,
                                  records::DriverInstructLogSchema schema);
  asio::awaitable<Status> Delete(Ctx ctx, std::string project, std::string id);
  // An unknown id answers a line without fields.
  asio::awaitable<Result<records::DriverInstructLogSchema>> Get(Ctx ctx, std::string project,
                                                                std::string id);
  // "time" operator texts must be "YYYY-MM-DD HH:MM:SS" (130050009).
  asio::awaitable<Result<LogListing>> Query(Ctx ctx, std::string project,
                                            store::QueryOption option);

  // Stores a line reported by a driver of `project` under a new id, with type "驱动" and the
  // reported time (arrival time when it is absent or not positive). A store failure is logged as
  // "保存指令日志错误, <error>" and returned. Does nothing with close_driver_instruct set.
  asio::awaitable<Status> Handler(Ctx ctx, std::string project, Log line);
  // The same for the JSON payload of a driver's command-log call: a payload that cannot be read
  // is returned as the error; log lines carry module "指令日志" and the project.
  asio::awaitable<Status> Handler(Ctx ctx, std::string project, std::string payload);

 private:
  DriverInstructLogModel& logs_;
  LogOptions options_;
};

}  // namespace zolvex::instructs
