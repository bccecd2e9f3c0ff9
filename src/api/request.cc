/*
 * Reads the project, token and caller from a request and prepares its JSON inputs. The project and
 * the token are looked up in a header first and then in the query, an empty header counting as
 * absent. The functions in internal are the steps ParseJSON is built from: ParseBody decodes the
 * text, Rewrite chooses the text for a second decoding or ends it, and the failure builders share
 * one code and differ in message.
 */
#include "api/request.h"

#include <algorithm>

namespace zolvex::api {
namespace {

// Matched by exact case and with its trailing space: "Bearer abc" gives "abc", while "bearer abc"
// does not match.
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kProjectKey = "x-request-project";
constexpr std::string_view kProjectPlaceholder = "__project_id__";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would not end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" turns "a" into "aa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool WritesBody(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH";
}

}  // namespace

std::string GetProjectID(const http::Request& request) {
  if (std::string_view header = request.Header(kProjectKey); !header.empty()) {
    return std::string(header);
  }
  if (std::string_view query = request.Query(kProjectKey); !query.empty()) {
    return std::string(query);
  }
  return "default";
}

std::string GetProjectName(const http::Request& request) { return GetProjectID(request); }

std::string GetToken(const http::Request& request) {
  if (std::string_view header = request.Header("Authorization"); !header.empty()) {
    return header.starts_with(kBearer) ? std::string(header.substr(kBearer.size())) : "";
  }
  std::string_view query = request.Query("token");
  if (query.starts_with(kBearer)) query.remove_prefix(kBearer.size());
  return std::string(query);
}

const Error& ErrInvalidTokenOrMethod() {
  // Built on the first call and shared afterwards, so the returned reference stays valid between
  // calls.
  static const Error kError = NewResponse(401, 100010002, EmptyData(), "无效令牌或者签名方法");
  return kError;
}

// A coroutine that keeps both parameters as references, so they have to live until it finishes.
asio::awaitable<Result<TokenIdentity>> GetCaller(const http::Request& request,
                                                 const TokenParser& parse) {
  std::string token = GetToken(request);
  if (token.empty()) co_return Fail(ErrInvalidTokenOrMethod());
  co_return co_await parse(request.Context(), token);
}

namespace internal {

Error DecodeFailure(std::string_view text) {
  return New400Response(kDecodeCode, "解析请求参数发生错误 - {}", text);
}

Error EncodeFailure(std::string_view text) {
  return New400Response(kDecodeCode, "替换图片项目标识时序列化请求参数发生错误 - {}", text);
}

Error RedecodeFailure(std::string_view text) {
  return New400Response(kDecodeCode, "替换特殊符号时解序列化请求参数发生错误 - {}", text);
}

Result<nlohmann::json> ParseBody(const http::Request& request) {
  auto document = ParseJson(request.Body());
  if (!document) return Fail(DecodeFailure(document.error().Text()));
  return document;
}

std::optional<std::string> Rewrite(const http::Request& request, std::string encoded) {
  const std::string& path = request.Path();
  if (WritesBody(request.Method()) &&
      (path.starts_with("/core") || path.starts_with("/report") || path.starts_with("/warning"))) {
    if (path.starts_with("/core/t/schema")) return std::nullopt;
    if (!path.starts_with("/core/dataRecord")) {
      ReplaceAll(encoded, GetProjectName(request), kProjectPlaceholder);
    }
  }
  // nullopt keeps the target as the first pass decoded it, with apostrophes and project name
  // unchanged.
  if (path.starts_with("/core/data")) return std::nullopt;
  // An apostrophe has no role in JSON syntax and can only stand inside a string, so the text still
  // parses afterwards.
  ReplaceAll(encoded, "'", "u+0027");
  return encoded;
}

}  // namespace internal
Result<store::QueryOption> DecodeQuery(const http::Request& request, int code) {
  const std::string_view text = request.Query("query");
  // Answered before parsing, because ParseJson fails on empty text.
  if (text.empty()) return store::QueryOption{};
  auto value = ParseJson(text);
  // The text is passed as an argument and not as the format, so braces in it are not read as
  // placeholders.
  if (!value) return Fail(New400Response(code, "{}", value.error().Text()));
  auto option = store::QueryOption::FromJson(*value);
  if (!option) return Fail(New400Response(code, "{}", option.error().Text()));
  return option;
}

std::vector<http::ParamDoc> ProjectParams() {
  return {{.name = "x-request-project",
           .in = http::ParamIn::kHeader,
           .description = "project id; the query parameter of that name when absent, else "
                          "\"default\""}};
}

}  // namespace zolvex::api
