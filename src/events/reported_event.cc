/*
 * Parses a driver's payload, stopping with an error at the first bad key, and picks the time that
 * counts for an event.
 */
#include "events/reported_event.h"

#include "common/json.h"
#include "records/convert.h"

namespace zolvex::events {
Result<ReportedEvent> ReportedEvent::FromJson(std::string_view payload) {
  auto in = ParseJson(payload);
  if (!in) return Fail(std::move(in.error()));
  if (!in->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into an event", in->type_name()));
  }
  ReportedEvent event;
  // The three reads all run before the loop checks them, so of several wrong keys the earliest
  // here is reported.
  for (auto read :
       {records::ReadString(*in, "table", event.table), records::ReadString(*in, "id", event.id),
        records::ReadString(*in, "eventId", event.event_id)}) {
    if (!read) return Fail(std::move(read.error()));
  }
  if (auto it = in->find("time"); it != in->end() && !it->is_null()) {
    // A number written 1.0 or 1e3 is a float to the parser and is refused too.
    if (!it->is_number_integer()) {
      return Fail(
          Errorf("json: cannot unmarshal {} into field \"time\" of type integer", it->dump()));
    }
    event.time = it->get<std::int64_t>();
  }
  if (auto it = in->find("data"); it != in->end()) event.data = *it;
  return event;
}

TimePoint EventTime(const std::optional<std::int64_t>& reported, TimePoint arrival) {
  if (!reported || *reported <= 0) return arrival;
  return TimePoint(std::chrono::milliseconds(*reported));
}

}  // namespace zolvex::events
