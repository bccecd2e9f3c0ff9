/*
 * Measures HTTP requests and unary gRPC calls by wrapping the rest of their chain. Both wrappers
 * start a stopwatch, await the next step, read the time, record the metric and only then consider
 * the log line. The metric is therefore recorded whether or not access logging is on, and the
 * measured time leaves out the cost of logging.
 */
#include "host/observe.h"

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include <nlohmann/json.hpp>

#include "grpc/status_error.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace zolvex::host {

namespace {

// Seconds become milliseconds with three decimals: 0.0123456 gives "12.346".
std::string Millis(double seconds) { return fmt::format("{:.3f}", seconds * 1000); }

// The application code of an error envelope ({"code": ...}); error answers are small and rare, so
// reading them back costs nothing worth saving.
std::string EnvelopeCode(const http::Response& response) {
  // Successful, empty and non-object bodies are turned away before any parsing; the "{" has to be
  // the very first character.
  if (response.Status() < 400 || response.Body().empty() || response.Body().front() != '{') {
    return "";
  }
  // With exceptions switched off, malformed JSON gives a discarded value, which is not an object
  // and so ends at the next check.
  auto body = nlohmann::json::parse(response.Body(), nullptr, false);
  if (!body.is_object()) return "";
  auto code = body.find("code");
  if (code == body.end() || !code->is_number_integer()) return "";
  return std::to_string(code->get<std::int64_t>());
}

class GrpcObserveMiddleware final : public grpcsrv::UnaryMiddleware {
 public:
  explicit GrpcObserveMiddleware(bool access_log) : access_log_(access_log) {}

  boost::asio::awaitable<Status> Handle(Ctx ctx, grpcsrv::UnaryCall& call,
                                        const grpcsrv::UnaryNext& next) override {
    metrics::Stopwatch watch;
    // The context is copied, not moved, because the log line below is built from it.
    Status status = co_await next(ctx, call);
    double seconds = watch.Seconds();
    // Success counts as 0, the gRPC code OK; an error for which no gRPC code is found counts as
    // UNKNOWN.
    int code =
        status ? 0 : grpcsrv::StatusCodeOf(status.error()).value_or(grpc::StatusCode::UNKNOWN);
    metrics::GrpcCall(call.method, code, seconds);
    if (!access_log_ || !log::Enabled(log::Level::kInfo)) co_return status;
    Ctx line = ctx.With("kind", "grpc")
                   .With("method", call.method)
                   .With("status", std::string(metrics::GrpcCodeName(code)));
    // An application code of 0 means there is none, so the field is left out.
    if (!status && status.error().Code() != 0) {
      line = line.With("code", std::to_string(status.error().Code()));
    }
    if (call.metadata) {
      if (auto project = grpcsrv::FirstValue(*call.metadata, "x-request-project")) {
        line = line.With("projectId", std::string(*project));
      }
    }
    line = line.With("durationMs", Millis(seconds)).With("traceId", call.trace_id);
    log::Info(line, "access");
    co_return status;
  }

 private:
  const bool access_log_;
};

}  // namespace

http::Middleware HttpObserve(bool access_log) {
  return [access_log](http::Request& request, http::Response& response,
                      http::Next next) -> boost::asio::awaitable<void> {
    metrics::Stopwatch watch;
    co_await next();
    double seconds = watch.Seconds();
    metrics::HttpRequest(request.Route(), request.Method(), response.Status(), seconds);
    if (!access_log || !log::Enabled(log::Level::kInfo)) co_return;
    // The metric gets the route as it is; an empty one becomes "unmatched" just in this line.
    Ctx line = request.Context()
                   .With("kind", "http")
                   .With("method", request.Method())
                   .With("route", request.Route().empty() ? "unmatched" : request.Route())
                   .With("status", std::to_string(response.Status()));
    if (std::string code = EnvelopeCode(response); !code.empty()) line = line.With("code", code);
    if (auto project = request.Header("x-request-project"); !project.empty()) {
      line = line.With("projectId", std::string(project));
    }
    log::Info(line.With("durationMs", Millis(seconds)), "access");
  };
}

std::shared_ptr<grpcsrv::UnaryMiddleware> GrpcObserve(bool access_log) {
  return std::make_shared<GrpcObserveMiddleware>(access_log);
}

}  // namespace zolvex::host
