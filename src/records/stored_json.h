#pragma once

// The stored form of a record as JSON, as archiving moves records: the keys are the column names,
// absent (NULL) and empty values are omitted, times are RFC 3339 texts.

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "store/schema.h"
#include "store/value.h"

namespace zolvex::records {

nlohmann::json StoredToJson(const store::TableDesc& table, const store::Row& row);
// Keys that are not columns are ignored; a value of the wrong JSON type or an unreadable time is
// an error. Columns missing from the JSON are absent in the row (NULL, or empty when plain).
Result<store::Row> StoredFromJson(const store::TableDesc& table, const nlohmann::json& json);

}  // namespace zolvex::records
