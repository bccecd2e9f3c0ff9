/*
 * Implements the unary middlewares as wrappers: each takes a call, usually hands it to `next` and
 * works on the Ctx on the way in and on the Status on the way out. Log fields are added to the Ctx
 * before `next`, so the inner layers inherit them, while a failure travels outwards as a Status
 * until the translating layer turns it into an ordinary answer. Refusals return early without
 * reaching `next`. The free functions below supply span ids and the error part of that answer.
 */
#include "grpc/middlewares.h"

#include <grpcpp/support/status_code_enum.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <random>

#include "api/api.pb.h"
#include "common/catalog.h"
#include "common/exception_text.h"
#include "common/project_id.h"
#include "common/trace_context.h"
#include "common/unavailable.h"
#include "grpc/status_error.h"
#include "log/error_fields.h"
#include "log/log.h"

namespace zolvex::grpcsrv {
namespace {

class RecoveryMiddleware final : public UnaryMiddleware {
 public:
  boost::asio::awaitable<Status> Handle(Ctx ctx, UnaryCall& call, const UnaryNext& next) override {
    std::exception_ptr failure;
    try {
      // The await has to sit inside the try: the chain's exceptions surface when this coroutine
      // resumes here, and handing on the awaitable itself would let them pass the catch.
      co_return co_await next(ctx, call);
    } catch (...) {
      failure = std::current_exception();
    }
    // The thrower's frames are gone once the coroutine unwound; the stack captured here shows the
    // path that resumed the failed part of the chain.
    Error cause(ExceptionText(failure));
    // The exception text goes only into the log, wrapped with code and status 500; the caller gets
    // the fixed internal error message and learns nothing of the cause.
    Error wrapped = WrapResponse(&cause, 500, 500, EmptyData(), "[panic]: {}", cause.Text());
    log::Error(log::WithErrorStack(ctx, wrapped), "[panic]: {}", cause.Text());
    co_return Fail(StatusError(grpc::StatusCode::INTERNAL, ErrInternalServer().Message()));
  }
};

class ServerTracingMiddleware final : public UnaryMiddleware {
 public:
  explicit ServerTracingMiddleware(SpanSink* sink) : sink_(sink) {}

  boost::asio::awaitable<Status> Handle(Ctx ctx, UnaryCall& call, const UnaryNext& next) override {
    std::optional<TraceContext> caller;
    if (call.metadata) {
      if (auto parent = FirstValue(*call.metadata, "traceparent")) {
        caller = ParseTraceparent(*parent);
      }
    }
    Span span;
    span.name = call.method;
    // Only trace_id is moved out here; parent_id is a separate string, still intact when it is
    // moved below.
    span.trace_id = caller ? std::move(caller->trace_id) : NewTraceId();
    span.span_id = NewSpanId();
    if (caller) span.parent_span_id = std::move(caller->parent_id);
    Ctx traced = ctx.With("traceId", span.trace_id).With("spanId", span.span_id);
    // Set before `next` runs, so that the inner layers and the code after the call can read the id
    // from the call itself.
    call.trace_id = span.trace_id;
    if (sink_ == nullptr) co_return co_await next(std::move(traced), call);

    span.start = std::chrono::system_clock::now();
    Status status = co_await next(std::move(traced), call);
    span.end = std::chrono::system_clock::now();
    span.attributes = {{"rpc.system", "grpc"}, {"rpc.method", call.method}};
    // Only a Status that is still failed here marks the span. With ErrorTranslation further in, a
    // handler's error arrives as success, whereas a refusal by ProjectContext is seen as an error.
    if (!status) {
      span.error = true;
      span.status_message = status.error().Text();
    }
    sink_->Export(std::move(span));
    co_return status;
  }

 private:
  // Not owned: a sink that is given must outlive the middleware. Null means the ids are still made
  // but no span is exported.
  SpanSink* const sink_;
};

class ProjectContextMiddleware final : public UnaryMiddleware {
 public:
  boost::asio::awaitable<Status> Handle(Ctx ctx, UnaryCall& call, const UnaryNext& next) override {
    // Absent metadata ends the call, but metadata without the project key does not: that call goes
    // on without a projectId field.
    if (!call.metadata) co_return Fail(Error("无法获取元数据"));
    if (auto project = FirstValue(*call.metadata, "x-request-project")) {
      // The project id names a database or schema further on: refuse a bad one before anything.
      if (Status valid = ValidateProjectId(*project); !valid) {
        co_return Fail(StatusError(grpc::StatusCode::INVALID_ARGUMENT, valid.error().Text()));
      }
      ctx = ctx.With("projectId", std::string(*project));
    }
    co_return co_await next(std::move(ctx), call);
  }
};

// Gives a plain error status and code 400 and leaves a coded one as it is. Logging and translation
// both use it, so they agree on how such an error counts.
Error AsCodedError(const Error& error) {
  if (!error.IsPlain()) return error;
  return WrapResponse(&error, 400, 400, EmptyData(), "{}", error.Text());
}

// From 500 up the stack is logged too, from 400 to 499 the text alone, and below 400 nothing. A
// plain error, coded as 400 beforehand, is therefore logged without a stack.
void LogFailure(const Ctx& ctx, const Error& error) {
  if (error.StatusCode() >= 500) {
    log::Error(log::WithErrorStack(ctx, error), "{}", error.Text());
  } else if (error.StatusCode() >= 400) {
    log::Error(ctx, "{}", error.Text());
  }
}

class ErrorTranslationMiddleware final : public UnaryMiddleware {
 public:
  explicit ErrorTranslationMiddleware(const Catalog& catalog) : catalog_(catalog) {}

  boost::asio::awaitable<Status> Handle(Ctx ctx, UnaryCall& call, const UnaryNext& next) override {
    Status status = co_await next(ctx, call);
    if (status) {
      RestoreApostrophes(call.response);
      co_return status;
    }
    LogFailure(ctx, AsCodedError(status.error()));
    std::string language = "zh";
    if (call.metadata) {
      if (auto lang = FirstValue(*call.metadata, "lang")) language = std::string(*lang);
    }
    // Takes the original error rather than the coded one made for the log, because the search for
    // a failed dependency needs its chain.
    TranslatedError translated = TranslateError(status.error(), language, catalog_);
    ::api::Response answer;
    answer.set_status(false);
    answer.set_code(translated.code);
    answer.set_info(std::move(translated.info));
    answer.set_detail(std::move(translated.detail));
    // The same bytes parse into driver.Response (it shares the numbers), so every unary method of
    // the service can carry the answer; a type without those fields keeps them as unknown fields.
    if (call.response != nullptr) {
      call.response->Clear();
      call.response->ParseFromString(answer.SerializeAsString());
    }
    // Success at the transport level: outer layers and the caller see an OK call, and the failure
    // shows only in the answer's status field.
    co_return Status();
  }

 private:
  // Works in place and only on api.Response; for a null response or another type the cast yields
  // null and nothing changes.
  static void RestoreApostrophes(google::protobuf::Message* response) {
    auto* answer = dynamic_cast<::api::Response*>(response);
    if (answer == nullptr || answer->result().empty()) return;
    std::string& result = *answer->mutable_result();
    constexpr std::string_view kMarker = "u+0027";
    // Six characters shrink to one, so the search resumes right behind the apostrophe: in
    // "au+0027b" the marker is found at 1, the text becomes "a'b" and the next search starts at 2.
    for (std::size_t at = result.find(kMarker); at != std::string::npos;
         at = result.find(kMarker, at + 1)) {
      result.replace(at, kMarker.size(), "'");
    }
  }

  const Catalog& catalog_;
};

}  // namespace

std::shared_ptr<UnaryMiddleware> Recovery() { return std::make_shared<RecoveryMiddleware>(); }

std::shared_ptr<UnaryMiddleware> ServerTracing(SpanSink* sink) {
  return std::make_shared<ServerTracingMiddleware>(sink);
}

std::shared_ptr<UnaryMiddleware> ProjectContext() {
  return std::make_shared<ProjectContextMiddleware>();
}

std::shared_ptr<UnaryMiddleware> ErrorTranslation(const Catalog& catalog) {
  return std::make_shared<ErrorTranslationMiddleware>(catalog);
}

std::string NewSpanId() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Used only when OpenSSL yields no random bytes. One generator per thread needs no lock.
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& byte : bytes) byte = static_cast<unsigned char>(fallback());
  }
  // Setting the lowest bit makes the last digit odd: a final byte 0xa4 becomes 0xa5, and 0x00
  // becomes 0x01.
  bytes[7] |= 1;  // all zeros means "no span"
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (unsigned char byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

TranslatedError TranslateError(const Error& error, std::string_view language,
                               const Catalog& catalog) {
  // A failed dependency is answered as itself, its message also as the detail (as over HTTP).
  const Error* down = FindUnavailable(error);
  Error coded = down != nullptr ? *down : AsCodedError(error);
  std::string message = coded.Message().empty() ? coded.Text() : coded.Message();
  // The untranslated answer, returned as it stands when the language tag is invalid or has no
  // bundle. An error with code 130020001 then goes out with code 400, and its own code is used
  // only once a bundle is found.
  TranslatedError out{
      .code = 400, .info = message, .detail = down != nullptr ? coded.Message() : coded.Text()};
  auto tag = CanonicalLanguageTag(language);
  if (!tag) return out;
  std::vector<std::string> languages = catalog.Languages();
  if (std::find(languages.begin(), languages.end(), *tag) == languages.end()) return out;
  out.code = coded.Code();
  // The bundle key is the code in decimal, such as "130020001". An empty result keeps the error's
  // own message, though the code has already been replaced.
  std::string text = catalog.Localize(*tag, std::to_string(coded.Code()), coded.Data());
  if (!text.empty()) out.info = std::move(text);
  return out;
}

}  // namespace zolvex::grpcsrv
