/*
 * Walks the operators under "time" and normalises each text operand in place, stopping at the
 * first that does not parse; other filter shapes pass through unchanged.
 */
#include "records/time_filter.h"

#include "common/time_text.h"

namespace zolvex::records {

Status ReadTimeTexts(nlohmann::json& filter) {
  if (!filter.is_object()) return {};
  auto time = filter.find("time");
  if (time == filter.end() || !time->is_object()) return {};
  for (auto& [op, value] : time->items()) {
    if (!value.is_string()) continue;
    auto parsed = ParseDateTime(value.get<std::string>());
    if (!parsed) return Fail(std::move(parsed.error()));
    value = FormatDateTime(*parsed);
  }
  return {};
}

}  // namespace zolvex::records
