#pragma once

// Filter rewrites of the instruct and status-line listings, applied before the store sees the
// option. Pure functions.

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace zolvex::instructs {

// When "time" holds an operator object ({"$gte": "2024-03-05 00:00:00", ...}), every text in it
// must be a local "YYYY-MM-DD HH:MM:SS" date-time; it is written back in that canonical form.
// Other values (a plain text, numbers, relative words outside an operator object) are left to the
// store. A text that is no such date-time is a plain error naming it; the filter may then be
// partly rewritten.
Status ReadTimeTexts(nlohmann::json& filter);

// The record-id filter of the instruct listing: the stored "tableData" column holds the JSON array
// of record ids, so {"tableData": v} becomes {"tableData": {"$regex": v}} (a substring match) and
// {"tableDataId": v} becomes the same on "tableData", replacing a given "tableData".
void MatchRecordIds(nlohmann::json& filter);

}  // namespace zolvex::instructs
