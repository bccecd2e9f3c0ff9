#pragma once

// Credentials a request carries in its target, hidden before the target is written anywhere (log
// lines, trace spans). Headers are never written out, "Authorization" included.

#include <string>
#include <string_view>

#include "http/message.h"

namespace zolvex::http {

// What a redacted value is replaced with.
inline constexpr std::string_view kRedacted = "REDACTED";

// `target` (path and query, as received) with the value of every query parameter whose decoded
// name is "token" (in any case) replaced by kRedacted. The rest is kept byte for byte.
std::string RedactedTarget(std::string_view target);

}  // namespace zolvex::http
