#pragma once

// The host's own unary middlewares. UnaryChain puts them in this order, outermost first:
//   the service's middlewares (token), Recovery, ServerTracing, ProjectContext, the rate limiter,
//   ErrorTranslation (only with message bundles).
// Each is usable on its own (tests run them directly).

#include <memory>
#include <string>
#include <string_view>

#include "common/span.h"
#include "grpc/call.h"

namespace zolvex {
class Catalog;
}  // namespace zolvex

namespace zolvex::grpcsrv {

// An exception escaping the rest of the chain is logged at error level as "[panic]: <what>" with
// the field "stack", and the call fails with INTERNAL "服务器发生错误".
std::shared_ptr<UnaryMiddleware> Recovery();

// Puts the log fields "traceId" and "spanId" into the Ctx: the trace id of the caller's
// "traceparent" metadata when it holds a valid one, else a fresh one; always a fresh span id.
// With a sink, each call's span (its parent the caller's span) goes there when the call ends.
std::shared_ptr<UnaryMiddleware> ServerTracing(SpanSink* sink = nullptr);

// A call without metadata fails with "无法获取元数据"; otherwise the first "x-request-project"
// value, when present, becomes the log field "projectId". A value that ValidateProjectId
// refuses ends the call with INVALID_ARGUMENT and that error's text.
std::shared_ptr<UnaryMiddleware> ProjectContext();

// Turns a failed call into a successful one whose answer carries the error (see TranslateError),
// and on success turns every "u+0027" in the `result` of an api.Response answer back into an
// apostrophe. The answer of any method is written with the field numbers of api.Response, which
// driver.Response shares. `catalog` must outlive the middleware.
std::shared_ptr<UnaryMiddleware> ErrorTranslation(const Catalog& catalog);

// A fresh span id: 16 lowercase hexadecimal digits, never all zeros.
std::string NewSpanId();

// The error part of a translated answer.
struct TranslatedError {
  int code = 0;
  std::string info;
  std::string detail;
};

// The answer for `error` in `language` (the call's "lang", "zh" when absent):
// - an error whose chain holds a failed dependency (common/unavailable.h) is answered as that
//   error, its message also as the detail;
// - an error without status or code is taken as a bad request (400, code 400) with its text as the
//   message; an empty message is replaced by the error's text;
// - with a bundle for the language: code = the error's code, info = the bundle's text for the
//   code's decimal digits filled with the error's data (the message when there is none);
// - without one: code 400, info = the message;
// - detail is the error's full text.
TranslatedError TranslateError(const Error& error, std::string_view language,
                               const Catalog& catalog);

}  // namespace zolvex::grpcsrv
