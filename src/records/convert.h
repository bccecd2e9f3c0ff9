#pragma once

// Helpers shared by the stored <-> API conversions of the record kinds.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "store/value.h"

namespace zolvex::records {

// Status 400, `code`, `field`, the cause's text as the error's text.
Error WrapField(const Error& cause, std::string field, int code);
// Status 400, `code`, `field`, `message` as message and text.
Error FailField(int code, std::string field, std::string message);

// The shared time-text rule, to whole seconds.
Result<store::Timestamp> ReadTime(std::string_view text);
std::string Rfc3339(store::Timestamp time);

// Reading the JSON of an API form: a key of the wrong type is an error, null counts as absent.
Status ReadString(const nlohmann::json& in, const char* key, std::string& out);
Status ReadBool(const nlohmann::json& in, const char* key, bool& out);
// Any JSON number, truncated towards zero.
Status ReadInt(const nlohmann::json& in, const char* key, std::int64_t& out);
Status ReadInt(const nlohmann::json& in, const char* key, int& out);
Status ReadNumber(const nlohmann::json& in, const char* key, double& out);
// The member `key` when it is an object (`out` points at it), else nullptr when missing or null.
Status ReadOptMember(const nlohmann::json& in, const char* key, const nlohmann::json*& out);
// `value` must be an object; `what` names it in the error.
Status RequireObject(const nlohmann::json& value, const char* what);
Status ReadOptBool(const nlohmann::json& in, const char* key, std::optional<bool>& out);
Status ReadOptObject(const nlohmann::json& in, const char* key, std::optional<nlohmann::json>& out);
// Any JSON value but null.
void ReadOptValue(const nlohmann::json& in, const char* key, std::optional<nlohmann::json>& out);

}  // namespace zolvex::records
