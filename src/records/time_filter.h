#pragma once

// The "time" filter of the record listings (instructs, status lines, events, archived instructs),
// read before the store sees the option. A pure function.

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace zolvex::records {

// When "time" holds an operator object ({"$gte": "2024-03-05 00:00:00", ...}), every text in it
// must be a local "YYYY-MM-DD HH:MM:SS" date-time; it is written back in that canonical form.
// Other values (a plain text, numbers, relative words outside an operator object) are left to the
// store. A text that is no such date-time is a plain error naming it; the filter may then be
// partly rewritten. Each listing wraps the error with its own code.
Status ReadTimeTexts(nlohmann::json& filter);

}  // namespace zolvex::records
