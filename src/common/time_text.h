#pragma once

// Time texts of the service, always in the process's local time zone (the TZ environment variable
// as the C library reads it).
//
// Out: RFC 3339 with seconds and the local offset ("2024-03-05T14:07:09+08:00"; "Z" when the
// offset is zero), and the "YYYY-MM-DD HH:MM:SS" form of listings and flow data.
// In: the shared time-text rule (ParseTimeText) and the "YYYY-MM-DD HH:MM:SS" form.
//
// Thread-safe, as long as nobody changes TZ meanwhile.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex {

using TimePoint = std::chrono::system_clock::time_point;

// "2024-03-05T14:07:09+08:00": whole seconds (a fraction is dropped), the local offset, or "Z".
std::string FormatRfc3339(TimePoint time);

// As FormatRfc3339 with the fraction of a second kept: up to nine digits, trailing zeros dropped,
// no point at all for a whole second ("2024-03-05T14:07:09.12+08:00").
std::string FormatRfc3339Nano(TimePoint time);

// "2024-03-05 14:07:09" in local time.
std::string FormatDateTime(TimePoint time);

// Reads "YYYY-MM-DD HH:MM:SS" (24-hour, every field with its full digits) in local time.
Result<TimePoint> ParseDateTime(std::string_view text);

// Reads a time text with the shared rule, which derives the layout from the text itself:
//   - 4, 7 or 10 characters: YYYY, YYYY-MM or YYYY-MM-DD;
//   - otherwise date, separator ("T" when the text holds a "T", else a blank), HH:MM:SS, then
//     - without a "Z": at exactly 25 characters the last 6 characters as literal text; at 27 or
//       more a point, one fraction digit per character beyond 26 and the last 6 characters as
//       literal text;
//     - with a "Z": at exactly 20 characters a literal "Z"; at 22 or more a point, one fraction
//       digit per character beyond 21 and a literal "Z".
// Offsets and "Z" are matched, never applied: the time is always read in the local zone. A text
// that does not fit its layout, or names no real date and time, is an error.
Result<TimePoint> ParseTimeText(std::string_view text);

}  // namespace zolvex
