/*
 * Decides from "Origin" whether a request may go on, and answers pre-flight requests itself. The
 * allow-origin headers are set before the chain runs, so pre-flight and ordinary answers share
 * them. A refused origin or a pre-flight request never reaches the handler.
 */
#include "http/cors.h"

#include <algorithm>

namespace zolvex::http {
namespace {

// The separator depends on the text so far: {"GET", "POST"} gives "GET,POST", and empty leading
// items leave no comma.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

Middleware Cors(CorsOptions options) {
  // Worked out once, before the options are moved into the middleware.
  bool any_origin = std::find(options.allow_origins.begin(), options.allow_origins.end(), "*") !=
                    options.allow_origins.end();
  return [options = std::move(options), any_origin](Request& request, Response& response,
                                                    Next next) -> asio::awaitable<void> {
    std::string origin(request.Header("Origin"));
    if (origin.empty()) {
      co_await next();
      co_return;
    }
    bool allowed =
        any_origin ||
        std::any_of(options.allow_origins.begin(), options.allow_origins.end(),
                    [&](const std::string& item) { return EqualsIgnoreCase(item, origin); });
    if (!allowed) {
      response.Write(403, "text/plain; charset=utf-8", "");
      co_return;
    }
    response.SetHeader("Access-Control-Allow-Origin", any_origin ? "*" : origin);
    // The answer names one origin, so a shared cache must not reuse it for another; the literal
    // "*" is the same for every caller.
    if (!any_origin) response.AddHeader("Vary", "Origin");
    if (options.allow_credentials) response.SetHeader("Access-Control-Allow-Credentials", "true");
    bool preflight =
        request.Method() == "OPTIONS" && request.HasHeader("Access-Control-Request-Method");
    if (!preflight) {
      co_await next();
      co_return;
    }
    if (!options.allow_methods.empty()) {
      response.SetHeader("Access-Control-Allow-Methods", Join(options.allow_methods));
    }
    if (!options.allow_headers.empty()) {
      response.SetHeader("Access-Control-Allow-Headers", Join(options.allow_headers));
    }
    if (options.max_age_seconds > 0) {
      response.SetHeader("Access-Control-Max-Age", std::to_string(options.max_age_seconds));
    }
    response.Write(204, "text/plain; charset=utf-8", "");
    co_return;
  };
}

}  // namespace zolvex::http
