#pragma once

// Relative time words in filters: "今天", "前3天", "now -2 h", "nowinstant d"... are replaced by
// the range ({"$gte": start, "$lt": end}) or the instant they denote, as "YYYY-MM-DD HH:MM:SS"
// local texts. Pure functions: the current time is passed in.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "store/value.h"

namespace zolvex::store {

// True for the keys whose values are times ("time", "createTime", ...).
bool IsTimeKey(std::string_view key);

// The range or instant `text` denotes at `now`; nullopt when the text is none of the forms; an
// error when a form's number cannot be read.
Result<std::optional<nlohmann::json>> ResolveRelativeTime(std::string_view text, Timestamp now);

// Rewrites a filter in place: texts of time keys at the top level, in operator objects of time
// keys, and in the elements of a top-level "$or" (and of "$and" arrays inside them). A number that
// cannot be read is reported to `on_error` and leaves the text unchanged. Texts that are none of
// the forms stay as they are.
void ExpandRelativeTimes(nlohmann::json& filter, Timestamp now,
                         const std::function<void(const Error&)>& on_error);

}  // namespace zolvex::store
