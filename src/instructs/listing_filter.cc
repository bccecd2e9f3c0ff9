#include "instructs/listing_filter.h"

#include "common/time_text.h"

namespace zolvex::instructs {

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

void MatchRecordIds(nlohmann::json& filter) {
  if (!filter.is_object()) return;
  if (auto it = filter.find("tableData"); it != filter.end()) {
    *it = nlohmann::json{{"$regex", *it}};
  }
  if (auto it = filter.find("tableDataId"); it != filter.end()) {
    nlohmann::json pattern = nlohmann::json{{"$regex", std::move(*it)}};
    filter.erase(it);
    filter["tableData"] = std::move(pattern);
  }
}

}  // namespace zolvex::instructs
