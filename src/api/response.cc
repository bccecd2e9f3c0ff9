/*
 * Turns handler results and errors into JSON answers. Success values and error bodies alike end in
 * WriteJSON, which encodes the value, substitutes placeholders in the text and writes the
 * response. ResError chooses the error's shape by testing it in a fixed order: failed dependency,
 * plain error, database error, then the general case with localisation. A plain error, or a value
 * that cannot be encoded, is wrapped and sent through ResError once more, so both take the same
 * path as other errors.
 */
#include "api/response.h"

#include "api/request.h"
#include "common/json.h"
#include "common/unavailable.h"
#include "log/error_fields.h"
#include "log/log.h"
#include "store/store.h"

namespace zolvex::api {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: find would match at every position and the loop
// would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The service's one encoder (common/json): answers write numbers exactly as stored records do.
template <class Json>
void WriteJSON(const http::Request& request, http::Response& response, int status,
               const Json& value) {
  // On failure nothing has been written yet, so the error can still be the whole answer. Its body
  // is an ErrorItem of integers and strings, so a NaN that stopped the first encoding is not met
  // again.
  Result<std::string> text = EncodeJson(value);
  if (!text) {
    Error cause(fmt::format("JSON编码失败: {}", text.error()));
    ResError(request, response,
             WrapResponse(&cause, 500, 500, EmptyData(), "{}", ErrInternalServer().Message()));
    return;
  }
  // Working on the encoded text reaches strings and keys at any depth without walking the value.
  if (request.Method() == "GET") ReplaceAll(*text, "__project_id__", GetProjectName(request));
  ReplaceAll(*text, "u+0027", "'");
  response.Write(status, kJsonType, std::move(*text));
}

// Statuses outside the valid range cannot be written; they are a fault on this side.
int ValidStatus(int status) { return status >= 100 && status <= 599 ? status : 500; }

// An error without a cause, or a status below 400, leaves no line. A 404 with a cause logs the
// cause's text alone; a 500 adds the stack of the whole error.
void LogCause(const http::Request& request, const Error& error, int status) {
  const Error* cause = error.Cause();
  if (cause == nullptr || status < 400) return;
  if (status < 500) {
    log::Error(request.Context(), "{}", cause->Text());
  } else {
    log::Error(log::WithErrorStack(request.Context(), error), "{}", cause->Text());
  }
}

// A store failure somewhere in the chain: its text is the database's own (statements, relation
// and constraint names), which stays in the log.
bool FromTheDatabase(const Error& error) {
  // Starts at the error itself and follows the causes, so a store failure is still found under a
  // wrapper with another code.
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->Code() == store::kCodeDBError) return true;
  }
  return false;
}

constexpr const char* kDatabaseFailed = "数据库操作失败";

}  // namespace

void to_json(nlohmann::ordered_json& json, const StatusResult& value) {
  // nlohmann reads a list made up of two-item lists that start with a string as an object, so this
  // gives one key and not a nested array.
  json = {{"status", value.status}};
}
void to_json(nlohmann::ordered_json& json, const InsertedIDResult& value) {
  json = {{"InsertedID", value.id}};
}
void to_json(nlohmann::ordered_json& json, const IDResult& value) { json = {{"id", value.id}}; }
void to_json(nlohmann::ordered_json& json, const ErrorItem& value) {
  json = {{"code", value.code},
          {"message", value.message},
          {"field", value.field},
          {"detail", value.detail}};
}

// nlohmann::json sorts its keys, so an object passed here is written alphabetically, however it
// was built.
void ResJSON(const http::Request& request, http::Response& response, int status,
             const nlohmann::json& value) {
  WriteJSON(request, response, status, value);
}

void ResJSON(const http::Request& request, http::Response& response, int status,
             const nlohmann::ordered_json& value) {
  WriteJSON(request, response, status, value);
}

void ResError(const http::Request& request, http::Response& response, const Error& error) {
  // This test comes first because a wrapper may carry a status and code of its own, which would
  // otherwise be answered in place of the 503.
  if (const Error* down = FindUnavailable(error)) {
    // A dependency failed (common/unavailable.h): 503 with its code and the message naming it,
    // also as the detail, never the dependency's own text (the whole chain goes to the log).
    log::Error(log::WithErrorStack(request.Context(), error), "{}", error.Text());
    std::string localized = request.Localize(std::to_string(down->Code()), down->Data());
    // An empty localisation means there is no entry for the code; the dependency's own message
    // stands in.
    if (localized.empty()) localized = down->Message();
    ResJSON(request, response, 503,
            ErrorItem{.code = down->Code(), .message = localized, .detail = down->Message()});
    return;
  }
  if (error.IsPlain()) {
    // Built afresh each time: the template itself is never changed.
    const Error& bad = ErrBadRequest();
    // The wrapped error carries status and code 400, so the second pass goes on to localisation
    // under the key "400". With an English entry for it, Error("x") gives the message "Bad
    // request" and the detail "x".
    ResError(request, response,
             WrapResponseWithFieldText(&error, bad.StatusCode(), {}, bad.Code(), EmptyData(),
                                       error.Text()));
    return;
  }
  int status = ValidStatus(error.StatusCode());
  // ForCaller has already logged the full text, and the return skips LogCause, so the failure is
  // not logged twice. Localisation is skipped as well.
  if (FromTheDatabase(error)) {
    // The caller gets the code and a generic message; the log line carries the trace id.
    const Error generic = ForCaller(request.Context(), error);
    std::string trace(request.Context().Value("trace_id"));
    std::string detail = trace.empty() ? std::string(kDatabaseFailed)
                                       : fmt::format("{}, trace_id={}", kDatabaseFailed, trace);
    ResJSON(request, response, status,
            ErrorItem{.code = generic.Code(), .message = generic.Message(), .detail = detail});
    return;
  }
  // The text shown is the first non-empty one of: the localised message, the error's own message,
  // its cause's text, and Text(). A "driver offline" error wrapped with only a code therefore
  // still reads "driver offline".
  std::string message = error.Message();
  if (message.empty() && error.Cause() != nullptr) message = error.Cause()->Text();
  LogCause(request, error, status);

  std::string localized = request.Localize(std::to_string(error.Code()), error.Data());
  if (localized.empty()) localized = message;
  if (localized.empty()) localized = error.Text();

  if (!error.Field().empty()) {
    nlohmann::json body = {
        {"code", error.Code()}, {"message", localized}, {"detail", error.Text()}};
    body[error.Field()] = localized;
    ResJSON(request, response, status, body);
    return;
  }
  ResJSON(request, response, status,
          ErrorItem{.code = error.Code(), .message = localized, .detail = error.Text()});
}

void ResError(const http::Request& request, http::Response& response, const Error* error) {
  ResError(request, response, error != nullptr ? *error : ErrInternalServer());
}

Error ForCaller(const Ctx& ctx, const Error& error) {
  if (!FromTheDatabase(error)) return error;
  log::Error(ctx, "{}", error.Text());
  // Status and outermost code are kept so the caller can still tell which operation failed; the
  // null cause cuts the chain that held the database's text.
  return WrapResponse(nullptr, error.StatusCode(), error.Code(), EmptyData(), "{}",
                      kDatabaseFailed);
}

http::ErrorWriter ErrorEnvelope() {
  return [](const http::Request& request, http::Response& response, const Error& error) {
    ResError(request, response, error);
  };
}

void SetCount(http::Response& response, std::int64_t count) {
  response.SetHeader("Count", std::to_string(count));
}

}  // namespace zolvex::api
