#pragma once

// A finished span of a traced request (an HTTP request or a unary gRPC call) and where finished
// spans go.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zolvex {

struct Span {
  std::string name;            // "GET /driver/x", "/driver.DriverService/Event"
  std::string trace_id;        // 32 lowercase hexadecimal digits
  std::string span_id;         // 16 lowercase hexadecimal digits
  std::string parent_span_id;  // the caller's span; empty for a root span
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool error = false;
  std::string status_message;
};

// Takes finished spans. Thread-safe; Export never blocks on output.
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  virtual void Export(Span span) = 0;
};

}  // namespace zolvex
