#pragma once

// Gzip: compresses answers at the best compression level (zlib level 9) when the client accepts
// gzip, unless the path ends in an excluded file extension or begins with an excluded prefix.
// Empty bodies and bodies that already carry a "Content-Encoding" are left as they are.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/handler.h"

namespace zolvex::http {

struct GzipOptions {
  std::vector<std::string> excluded_extensions;  // with the dot: ".png"
  std::vector<std::string> excluded_paths;       // path prefixes: "/driver/swagger"
};

// True when an "Accept-Encoding" value admits gzip (a q of 0 refuses it).
bool AcceptsGzip(std::string_view accept_encoding);

// `data` as a gzip stream at the best compression level.
Result<std::string> GzipCompress(std::string_view data);

Middleware Gzip(GzipOptions options);

}  // namespace zolvex::http
