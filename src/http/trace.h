#pragma once

// Trace id middleware: gives each request under a path prefix a trace id, taken from a W3C
// "traceparent" header when the caller sent a valid one and made fresh otherwise. The id goes into
// the request's Ctx as "trace_id" (so every log line of the request carries it) and into the
// response header "X-Trace-Id".

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace zolvex::http {

// The caller's trace context from a "traceparent" value
// "<version>-<trace id>-<parent id>-<flags>": the trace id (32 lowercase hexadecimal digits) and
// the caller's span id (16); nullopt when malformed or all zeros.
struct TraceContext {
  std::string trace_id;
  std::string parent_id;
};
std::optional<TraceContext> ParseTraceparent(std::string_view value);

// The trace id (32 lowercase hexadecimal digits) of a "traceparent" value
// "<version>-<trace id>-<parent id>-<flags>"; nullopt when malformed or all zeros.
std::optional<std::string> TraceIdFromTraceparent(std::string_view value);

// A random trace id of 32 lowercase hexadecimal digits (never all zeros).
std::string NewTraceId();

// Requests whose path does not begin with `prefix` pass untouched.
Middleware TraceId(std::string prefix);

}  // namespace zolvex::http
