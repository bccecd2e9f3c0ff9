#pragma once

// Duration texts such as "1h30m10s", "90s", "1.5h" or "250ms": one or more numbers (a fraction
// allowed), each followed by a unit: "h", "m", "s", "ms", "us" (or "µs"), "ns".

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace zolvex::cron {

// A positive duration; an empty, negative, zero, unitless or oversized text is an error.
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text);

}  // namespace zolvex::cron
