#pragma once

// The record-id filter rewrite of the instruct listing, applied before the store sees the
// option. Pure functions.

#include <nlohmann/json.hpp>

namespace zolvex::instructs {

// The record-id filter of the instruct listing: the stored "tableData" column holds the JSON array
// of record ids, so {"tableData": v} becomes {"tableData": {"$regex": v}} (a substring match) and
// {"tableDataId": v} becomes the same on "tableData", replacing a given "tableData".
void MatchRecordIds(nlohmann::json& filter);

}  // namespace zolvex::instructs
