#pragma once

// CORS: answers pre-flight requests and marks answers to cross-origin requests as allowed.
//
// A request without "Origin" passes untouched. An origin that is not allowed is refused with 403.
// A pre-flight request (OPTIONS with "Access-Control-Request-Method") is answered with 204 and the
// allowed methods, headers and cache time; other requests run the chain and get the allow-origin
// headers. An allowed origin "*" is answered with the literal "*", never with the caller's origin,
// so that browsers do not send credentials to a service that admits every origin.

#include <string>
#include <vector>

#include "http/handler.h"

namespace zolvex::http {

struct CorsOptions {
  std::vector<std::string> allow_origins;  // "*" admits every origin
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  bool allow_credentials = false;
  int max_age_seconds = 0;  // pre-flight cache time; 0 leaves "Access-Control-Max-Age" out
};

Middleware Cors(CorsOptions options);

}  // namespace zolvex::http
