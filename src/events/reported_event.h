#pragma once

// An event as a driver process reports it, and the time rule of events.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

namespace zolvex::events {

struct ReportedEvent {
  std::string table;                 // "table": table id
  std::string id;                    // "id": device record id
  std::string event_id;              // "eventId"
  std::optional<std::int64_t> time;  // "time": milliseconds since the Unix epoch
  nlohmann::json data;               // "data": any JSON value

  // Reads the JSON payload of a driver's event call: unknown keys are ignored, null counts as
  // absent, a key of another JSON type (a "time" that is not an integer) is an error; a payload
  // that is no JSON object is an error.
  static Result<ReportedEvent> FromJson(std::string_view payload);
};

// The time of an event: the reported milliseconds since the Unix epoch when present and above 0,
// else `arrival`. The stored event and the flow data both use it.
TimePoint EventTime(const std::optional<std::int64_t>& reported, TimePoint arrival);

}  // namespace zolvex::events
