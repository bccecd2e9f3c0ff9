#pragma once

// A platform flow as the triggers read it, the checks that decide whether it may run, and the
// arguments of a run in the flow engine. Pure functions: the calls that go with them (marking an
// expired flow invalid, the engine call) are FlowLibrary's (flow_library.h).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

namespace zolvex::flows {

// Flow types, as the platform's flow records name them.
inline constexpr std::string_view kCommandFlowType = "指令事件";
inline constexpr std::string_view kEventFlowType = "驱动事件";
// Element types of an engine run.
inline constexpr std::string_view kCommandElement = "command";
inline constexpr std::string_view kEventElement = "driverEvent";

// A flow record of the platform's flow service. Keys of an unexpected JSON type read as absent.
struct FlowSchema {
  std::string id;
  std::string name;
  std::string type;
  nlohmann::json settings;      // the trigger settings (object), null when absent
  nlohmann::json publish_flow;  // the published flow definition (array), null when absent
  std::string status;
  bool has_no_publish = false;
  bool invalid = false;
  bool disable = false;
  bool is_delete = false;
  bool not_save_log = false;
  std::string start_time;
  std::string end_time;

  static FlowSchema FromJson(const nlohmann::json& json);
};

// The outcome of the checks of a flow.
struct FlowCheck {
  enum class Kind {
    kRuns,     // the flow may run
    kSkipped,  // it may not: `error` says why
    kExpired,  // its end time has passed: mark it invalid on the platform, then skip it
  };
  Kind kind = Kind::kRuns;
  std::optional<Error> error;
};

// The checks, in order: id, settings, publication state, invalid, disabled, published flow,
// recycled, start time (unreadable or still ahead), end time (unreadable, or reached: kExpired).
// Times are read with the shared time-text rule, in local time.
FlowCheck CheckFlowFields(const FlowSchema& flow, TimePoint now);

// The start time of an engine run: RFC 3339 with up to nine fraction digits, local time. `now`
// truncated to the millisecond, plus a per-process random offset below 990 microseconds, plus a
// process-wide counter (random start) modulo 9999 nanoseconds, so that runs started within one
// millisecond get different texts. Thread-safe.
std::string StartTimeText(TimePoint now);

// What one engine run is started with (the engine call's arguments).
struct EngineRun {
  std::string config;        // the published flow, as JSON text
  std::string element;       // {"id", "type", "_config"} as JSON text
  nlohmann::json variables;  // {"#project", "#startTimestamp", "__notSaveJobLog__", <flow id>}
};

// Who started a run.
struct RunCaller {
  std::string trigger_type;  // "__triggerType__": "user", "service", ...; empty for events
  std::string user;          // "__user__"; empty for events
};

// Builds the engine run of `flow` for `data` (the trigger data; "__triggerType__" and "__user__"
// are added). Errors: "流程配置为空" (no published flow), "流程配置序列化错误,<cause>".
Result<EngineRun> GetParams(const FlowSchema& flow, std::string_view project,
                            std::string_view element_type, const RunCaller& caller,
                            nlohmann::json data, std::string start_time);

}  // namespace zolvex::flows
