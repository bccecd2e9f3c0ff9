/*
 * Turns requests into spans and writes them out as JSON lines. HttpSpans times the rest of the
 * chain and hands the finished span to a sink; StdoutSpanExporter is such a sink, queueing spans
 * under a mutex for its worker thread, which formats and writes them in batches. Request threads
 * thus never wait for the output. Shutdown lets the worker drain the queue before joining it.
 */
#include "host/span_exporter.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/time_text.h"
#include "grpc/middlewares.h"
#include "http/redact.h"
#include "http/trace.h"

namespace zolvex::host {

namespace {

std::int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The worker starts inside the initialiser list and uses the other members at once, so worker_ has
// to stay the last member declared.
StdoutSpanExporter::StdoutSpanExporter(SpanResource resource, std::FILE* out,
                                       std::chrono::milliseconds interval, std::size_t batch_size,
                                       std::size_t queue_limit)
    : resource_(std::move(resource)),
      out_(out),
      interval_(interval),
      batch_size_(batch_size),
      queue_limit_(queue_limit),
      worker_([this] { Loop(); }) {}

StdoutSpanExporter::~StdoutSpanExporter() { Shutdown(); }

void StdoutSpanExporter::Export(Span span) {
  std::lock_guard lock(mu_);
  // The limit counts only spans still queued; a batch the worker has already taken no longer
  // counts. After shutdown begins, new spans are counted as dropped too.
  if (stopping_ || queue_.size() >= queue_limit_) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= batch_size_) cv_.notify_one();
}

void StdoutSpanExporter::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_one();
  if (worker_.joinable()) worker_.join();
}

std::size_t StdoutSpanExporter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void StdoutSpanExporter::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    // Wakes on a full batch, on shutdown or when the interval runs out. With the defaults, 10
    // spans wait up to a second, while the 256th is written without waiting for it. A timeout with
    // nothing queued writes nothing.
    cv_.wait_for(lock, interval_, [this] { return stopping_ || queue_.size() >= batch_size_; });
    std::deque<Span> batch;
    batch.swap(queue_);
    // Read under the same lock as the swap. If shutdown begins during the write below, this round
    // is not the last, and the next wait returns at once to take what is left.
    bool last = stopping_;
    // Formatting and writing happen unlocked, so that Export is not held up by slow output.
    lock.unlock();
    std::string text;
    for (const Span& span : batch) {
      text += Line(span, resource_);
      text += '\n';
    }
    if (!text.empty()) {
      std::fwrite(text.data(), 1, text.size(), out_);
      std::fflush(out_);
    }
    lock.lock();
    if (last && queue_.empty()) return;
  }
}

std::string StdoutSpanExporter::Line(const Span& span, const SpanResource& resource) {
  nlohmann::ordered_json line;
  line["name"] = span.name;
  line["kind"] = "server";
  line["traceId"] = span.trace_id;
  line["spanId"] = span.span_id;
  line["parentSpanId"] = span.parent_span_id;
  line["startTime"] = FormatRfc3339Nano(span.start);
  line["endTime"] = FormatRfc3339Nano(span.end);
  line["durationNanos"] = UnixNanos(span.end) - UnixNanos(span.start);
  nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
  for (const auto& [key, value] : span.attributes) attributes[key] = value;
  line["attributes"] = std::move(attributes);
  line["status"] = {{"code", span.error ? "Error" : "Unset"}, {"message", span.status_message}};
  line["resource"] = {{"service.name", resource.service_name},
                      {"service.version", resource.service_version}};
  auto text = EncodeJson(line);
  // A span that cannot be encoded still yields a valid JSON line.
  return text ? *text : std::string("{}");
}

http::Middleware HttpSpans(SpanSink& sink, std::string prefix) {
  return [&sink, prefix = std::move(prefix)](http::Request& request, http::Response& response,
                                             http::Next next) -> boost::asio::awaitable<void> {
    // A plain text comparison: the prefix "/driver" also matches "/drivers/x".
    if (!request.Path().starts_with(prefix)) {
      co_await next();
      co_return;
    }
    Span span;
    span.name = request.Method() + " " + request.Path();
    span.trace_id = std::string(request.Context().Value("traceId"));
    span.span_id = grpcsrv::NewSpanId();
    // The caller's span is the parent when the trace id middleware continued its trace.
    auto caller = ParseTraceparent(request.Header("traceparent"));
    if (caller && caller->trace_id == span.trace_id)
      span.parent_span_id = std::move(caller->parent_id);
    span.start = std::chrono::system_clock::now();
    co_await next();
    span.end = std::chrono::system_clock::now();
    // Gathered after next(), when the rest of the chain has set the status. A 404 stays "Unset";
    // 500 and above become "Error".
    span.attributes = {{"http.method", request.Method()},
                       {"http.target", http::RedactedTarget(request.Target())},
                       {"http.status_code", std::to_string(response.Status())}};
    span.error = response.Status() >= 500;
    sink.Export(std::move(span));
  };
}

}  // namespace zolvex::host
