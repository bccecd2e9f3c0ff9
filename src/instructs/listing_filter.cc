/*
 * Rewrites a listing filter's tableData and tableDataId conditions into one regex match on
 * tableData; when both are given, tableDataId wins.
 */
#include "instructs/listing_filter.h"

namespace zolvex::instructs {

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
