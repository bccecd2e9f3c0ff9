#pragma once

// JSON text of the service.
//
// EncodeJson writes compact JSON: object keys in the value's own order (sorted for the generic
// nlohmann::json, as inserted for nlohmann::ordered_json record forms), "<", ">" and "&" inside
// texts written as \u003c, \u003e and \u0026, invalid UTF-8 replaced by U+FFFD, and numbers as
// ECMAScript prints them (5.0 as 5, 1e21 and 1e-7 in exponent form). Only non-finite numbers and
// binary values cannot be encoded.
//
// ParseJson reads one JSON text; it never throws.
//
// Only the forward declarations of nlohmann are pulled in here; include <nlohmann/json.hpp> where
// the values are built.

#include <fmt/format.h>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex {

Result<std::string> EncodeJson(const nlohmann::json& value);
Result<std::string> EncodeJson(const nlohmann::ordered_json& value);

enum class JsonNumbers {
  kAsWritten,  // integers stay integers, the rest are doubles
  kDoubles,    // every number becomes a double (driver results, event data)
};

Result<nlohmann::json> ParseJson(std::string_view text,
                                 JsonNumbers numbers = JsonNumbers::kAsWritten);

// Every number of `value` (integers of either sign) becomes a double: what decoding into untyped
// values means everywhere in the service (request bodies, driver results, event data).
void NumbersToDoubles(nlohmann::json& value);
void NumbersToDoubles(nlohmann::ordered_json& value);

// `json_text` (a whole JSON text) with every "<", ">" and "&" written as \u003c, \u003e and
// \u0026. Outside strings JSON text has none of these characters, so rewriting the whole text is
// exact.
std::string EscapeHtmlInJson(std::string_view json_text);

// Appends `text` as a JSON string literal (with the quotes) exactly as EncodeJson writes texts:
// '"', '\\', control characters, '<', '>' and '&' escaped, valid UTF-8 kept, invalid bytes as
// U+FFFD. The one string encoder of the service (answers, stored records, log lines).
void AppendJsonString(std::string& out, std::string_view text);
void AppendJsonString(fmt::memory_buffer& out, std::string_view text);

}  // namespace zolvex
