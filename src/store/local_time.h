#pragma once

// Local wall-clock helpers of the store: the "YYYY-MM-DD HH:MM:SS" text of time filters and time
// columns, and calendar arithmetic in the process's time zone (TZ).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "store/value.h"

namespace zolvex::store {

std::tm ToLocalTm(Timestamp t);
// Normalises out-of-range fields (day 32, month 13...) like mktime does.
Timestamp FromLocalTm(std::tm tm);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string FormatLocal(Timestamp t);
// Reads exactly "YYYY-MM-DD HH:MM:SS" as local time.
std::optional<Timestamp> ParseLocal(std::string_view text);

}  // namespace zolvex::store
