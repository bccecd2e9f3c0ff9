#pragma once

// Trace id middleware: gives each request under a path prefix a trace id, taken from a W3C
// "traceparent" header when the caller sent a valid one (common/trace_context.h) and made fresh
// otherwise. The id goes into the request's Ctx as "traceId" (the key every log line of the service
// uses) (so every log line of the request carries it) and into the response header "X-Trace-Id".

#include <string>

#include "common/trace_context.h"
#include "http/handler.h"

namespace zolvex::http {

// Requests whose path does not begin with `prefix` pass untouched.
Middleware TraceId(std::string prefix);

}  // namespace zolvex::http
