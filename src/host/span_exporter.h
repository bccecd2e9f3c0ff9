#pragma once

// Trace export: finished spans written to standard output as JSON lines, in batches, by a thread
// of the exporter; and the HTTP middleware that makes a span of each request.

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/span.h"
#include "http/handler.h"

namespace zolvex::host {

struct SpanResource {
  std::string service_name;
  std::string service_version;
};

class StdoutSpanExporter final : public SpanSink {
 public:
  // Writes to `out` (standard output by default) at most every `interval`, or as soon as
  // `batch_size` spans wait. Spans beyond `queue_limit` waiting are dropped (and counted).
  explicit StdoutSpanExporter(SpanResource resource, std::FILE* out = stdout,
                              std::chrono::milliseconds interval = std::chrono::seconds(1),
                              std::size_t batch_size = 256, std::size_t queue_limit = 8192);
  ~StdoutSpanExporter() override;  // Shutdown()

  void Export(Span span) override;
  // Writes what waits and stops the thread. Idempotent.
  void Shutdown();
  std::size_t Dropped() const;

  // One span as its JSON line (without the newline).
  static std::string Line(const Span& span, const SpanResource& resource);

 private:
  void Loop();

  const SpanResource resource_;
  std::FILE* const out_;
  const std::chrono::milliseconds interval_;
  const std::size_t batch_size_;
  const std::size_t queue_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Span> queue_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// A span per request under `prefix`, named "<method> <path>", with the trace id the trace id
// middleware put into the request's Ctx (so it runs inside it), the caller's parent span from
// "traceparent", the method, the target (its "token" parameter redacted) and the status code as
// attributes, and error for 5xx answers. `sink` outlives it.
http::Middleware HttpSpans(SpanSink& sink, std::string prefix);

}  // namespace zolvex::host
