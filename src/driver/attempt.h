#pragma once

// One attempt of the command path, whatever it sends: a command, a tag write or an "all" batch.
// Every attempt goes through the same steps:
//   1. (optional) a check before anything is recorded (the tag write reads its table schema);
//   2. the records opened (instruct and relation, unless records are off) while the kind's own
//      preparation runs beside them (resolving the definition, running the parameter script,
//      building the payload); a store that refuses the records fails the attempt first;
//   3. the flows told "send" (when the kind tells the flows);
//   4. the device's first instance picked from the device map (130010037 when there is none);
//   5. the round trip;
//   6. the ending: the status line (then the flows told "success" or "fail"), beside the
//      platform's operation-log entry, written by the records in the background
//      (driver/command_records.h); the caller waits for it only while its Ctx lasts.
// What the caller waits for (the records opened, the preparation's platform queries, the "send"
// notice, the round trip) runs under the caller's Ctx. An attempt cut short because the service
// is stopping fails with 130010080, whatever the step it was cut in.
// The kinds differ only in the steps they supply (AttemptSteps) and in what they record
// (AttemptPlan).
//
// Threading: as the command run's (driver/command_run.h): attempts run in parallel, each in its
// caller's Ctx.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "driver/command_deps.h"
#include "driver/command_records.h"

namespace zolvex::driver {

inline constexpr int kCodeNoDeviceService = 130010037;  // "未找到运行设备采集的驱动服务"
// The service stopped while the attempt waited (status 503).
inline constexpr int kCodeShutdown = 130010080;  // "服务停止,指令未完成"

// The platform's operation-log entry of an attempt or of a refused batch: one shape, filled by
// the kind (the JSON keys in quotes).
struct LogEntry {
  std::string type = "发送指令";          // "type"
  std::string table;                      // "table": {"id": table}
  std::string devices_key = "tableData";  // "tableData" or "tableDatas"
  nlohmann::json devices;                 // {"id": device}, [{"id": device}...] or {"ids": [...]}
  nlohmann::json data;                    // "data": {"name", "params"} or {"id", "params"}
  std::string message;                    // "message"
  bool with_signatures = false;           // "signatures" and "authorizers" are written
  nlohmann::json signatures;
  nlohmann::json authorizers;

  // The entry with the caller's user ("user" {"id"}) and address ("remoteAddr").
  nlohmann::json ToJson(const Caller& caller) const;
};

// Device ids as the log entries and records show them: [{"id": id}, ...].
nlohmann::json IdObjects(const std::vector<std::string>& ids);

// Whom the flows are told about: the device, and the request as they see it.
struct FlowNotice {
  std::string table;
  std::string device;
  nlohmann::json request;
};

// What the driver gets, and whose process gets it.
struct Delivery {
  std::string table;    // the device map's table
  std::string device;   // the device whose first instance is asked
  std::string payload;  // JSON
};

// The single-device request of a delivery to `service` (link::RunRequest, link::WriteTagRequest).
template <class Request>
Request DeviceRequest(const Caller& caller, std::string service, std::string serial,
                      Delivery delivery) {
  return Request{.project = caller.project,
                 .service = std::move(service),
                 .table = std::move(delivery.table),
                 .device = std::move(delivery.device),
                 .serial = std::move(serial),
                 .payload = std::move(delivery.payload)};
}

// What an attempt records.
struct AttemptPlan {
  Caller caller;
  InstructRecord instruct;           // its time is set by the attempt
  LogEntry entry;                    // its "table" becomes the instruct's once the records are open
  std::optional<FlowNotice> notice;  // none: the flows are told nothing
  std::string failure_desc;          // the status line's desc until success (when no error text)
  std::string success_desc;          // the status line's desc on success
  std::string log_failure;           // the line a refused log entry is logged with
};

// The kind's own steps. Each runs in the attempt's Ctx.
struct AttemptSteps {
  // Before anything is recorded; may set the instruct's table. Empty: none.
  std::function<boost::asio::awaitable<Status>(const Ctx&, InstructRecord&)> check;
  // Beside the records being stored: what the driver gets.
  std::function<boost::asio::awaitable<Result<Delivery>>(const Ctx&)> prepare;
  // The round trip to `service` (the picked instance) under the attempt's serial number.
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(
      Ctx, std::string service, std::string serial, Delivery delivery)>
      send;
};

// How an attempt ended.
struct AttemptOutcome {
  Result<nlohmann::json> answer;
  std::string serial;     // its serial number
  bool recorded = false;  // its instruct and relation were stored
};

// One attempt (steps 1-6 above) under a new serial number.
boost::asio::awaitable<AttemptOutcome> RunAttempt(CommandDeps& deps, Ctx ctx, AttemptPlan plan,
                                                  AttemptSteps steps);

// Attempts while the command's "retry" allows (retry+1 at most; a negative "retry" makes one),
// until one succeeds or `ctx` is done; the answer is the last attempt's. `attempt(n)` makes the
// n-th (from 0).
boost::asio::awaitable<Result<nlohmann::json>> RetryAttempts(
    const Ctx& ctx, std::int64_t retry,
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(std::size_t)> attempt);

}  // namespace zolvex::driver
