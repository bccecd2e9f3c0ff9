/*
 * Compresses response bodies on the way out of the chain. The middleware settles from the request
 * whether gzip is wanted, lets the rest of the chain fill the response, then swaps the body for
 * its compressed form. Whatever is unsuitable or fails to compress goes out as the chain left it.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "log/log.h"

namespace zolvex::http {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool Excluded(const GzipOptions& options, std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
  // "/x/app.min.js" yields ".js"; a dot in an earlier directory does not count.
  std::string_view last = path.substr(path.rfind('/') + 1);
  std::size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view extension = last.substr(dot);
    for (const auto& item : options.excluded_extensions) {
      if (EqualsIgnoreCase(item, extension)) return true;
    }
  }
  return std::any_of(options.excluded_paths.begin(), options.excluded_paths.end(),
                     [path](const std::string& prefix) { return path.starts_with(prefix); });
}

}  // namespace

// The first entry naming gzip decides at once; "*" counts only if none does. So "*;q=0, gzip" is
// accepted and "gzip;q=0, *" is refused.
bool AcceptsGzip(std::string_view accept_encoding) {
  bool star = false;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string_view params = Trim(item.substr(semi + 1));
      if (params.starts_with("q=") || params.starts_with("Q=")) {
        std::string_view q = Trim(params.substr(2));
        // Zero is recognised by its characters, without parsing a number: "0.000" refuses, "0.5"
        // does not, and an empty q is no refusal.
        refused = !q.empty() &&
                  std::all_of(q.begin(), q.end(), [](char c) { return c == '0' || c == '.'; });
      }
    }
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) return !refused;
    if (coding == "*") star = !refused;
  }
  return star;
}

Result<std::string> GzipCompress(std::string_view data) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail(Error("gzip初始化失败"));
  }
  std::string out;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream; any status but Z_STREAM_END is a failure.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  // Cuts the buffer down to the bytes really written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return Fail(Errorf("gzip压缩失败: {}", status));
  return out;
}

Middleware Gzip(GzipOptions options) {
  return [options = std::move(options)](Request& request, Response& response,
                                        Next next) -> asio::awaitable<void> {
    bool wanted =
        AcceptsGzip(request.Header("Accept-Encoding")) && !Excluded(options, request.Path());
    co_await next();
    if (!wanted) co_return;
    response.AddHeader("Vary", "Accept-Encoding");
    // A body that already has an encoding would otherwise be encoded twice.
    if (response.Body().empty() || !response.Header("Content-Encoding").empty()) co_return;
    auto compressed = GzipCompress(response.Body());
    if (!compressed) {
      log::Error(request.Context(), "{}", compressed.error().Text());
      co_return;
    }
    // Body and header change only after compression succeeded, so a failure leaves a plain body
    // without a gzip label.
    response.SetBody(std::move(*compressed));
    response.SetHeader("Content-Encoding", "gzip");
  };
}

}  // namespace zolvex::http
