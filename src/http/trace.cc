/*
 * Gives a request under the prefix its trace id before the rest of the chain runs, so that later
 * handlers find it in the context.
 */
#include "http/trace.h"

namespace zolvex::http {

Middleware TraceId(std::string prefix) {
  return [prefix = std::move(prefix)](Request& request, Response& response,
                                      Next next) -> asio::awaitable<void> {
    if (request.Path().starts_with(prefix)) {
      std::optional<std::string> id = TraceIdFromTraceparent(request.Header("traceparent"));
      std::string trace_id = id ? std::move(*id) : NewTraceId();
      // Set before the context, which takes the string over.
      response.SetHeader("X-Trace-Id", trace_id);
      request.SetContext(request.Context().With("traceId", std::move(trace_id)));
    }
    co_await next();
  };
}

}  // namespace zolvex::http
