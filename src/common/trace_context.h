#pragma once

// The caller's trace context as both transports receive it: the W3C "traceparent" value of an HTTP
// header or of gRPC metadata, and fresh trace ids for requests that come without one.

#include <optional>
#include <string>
#include <string_view>

namespace zolvex {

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

}  // namespace zolvex
