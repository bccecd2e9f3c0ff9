#pragma once

// Lenient conversion of the values of a settings tree to the types of the configuration record.
// Sources deliver text (environment, YAML, XML) as well as typed JSON values, so every field
// accepts the text form of its type:
//   integer   JSON integer, integral JSON number, or decimal text with an optional sign
//   boolean   JSON boolean, the numbers 0 and 1, or "true", "false", "1", "0", "t", "f" (any case)
//   text      JSON text, or a number or boolean written as text
//   duration  text such as "10s", "5m", "1h30m", "1.5h", "500ms" (units ns, us, µs, ms, s, m, h);
//             a bare number is refused (its unit would be a guess) except 0
//   list      a JSON array, or comma-separated text (items trimmed, empty items dropped)
// Numbers, booleans and durations ignore spaces around the text; empty text is the zero value.
//
// Each conversion returns the value or an error whose text says what was expected ("an integer"),
// for the decoder to place after the key path and the value.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zolvex::config {

Result<std::int64_t> ToInteger(const nlohmann::json& value);
Result<bool> ToBool(const nlohmann::json& value);
Result<std::string> ToText(const nlohmann::json& value);
Result<std::chrono::nanoseconds> ToDuration(const nlohmann::json& value);

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The shortest text ParseDuration reads back: "0s", "500ms", "1h30m", "1m0.5s" is written
// "1m500ms".
std::string FormatDuration(std::chrono::nanoseconds duration);

// "a, b,,c" -> {"a", "b", "c"}; "" -> {}.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace zolvex::config
