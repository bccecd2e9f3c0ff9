#pragma once

// How every handler reads its inputs: the project, the token, the caller and the JSON body.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "common/json.h"
#include "common/project_id.h"
#include "http/handler.h"
#include "http/router.h"
#include "store/query_option.h"

namespace zolvex::api {

namespace asio = boost::asio;

// The project of the request: the header "x-request-project", else the query parameter of that
// name, else "default".
std::string GetProjectID(const http::Request& request);
// The same value under the name the body placeholder rules use.
std::string GetProjectName(const http::Request& request);

// The token of the request: what follows "Bearer " in a non-empty "Authorization" header (a
// header without that prefix yields no token, and the query is then not read); without the header
// the query parameter "token", with a leading "Bearer " removed when present.
std::string GetToken(const http::Request& request);

// What a verified token says about its caller.
struct TokenIdentity {
  std::string token_type;  // the token kind: "spm" or "project"
  std::string project_id;
  std::string user_id;  // the token's subject
};

// Verifies a token (the token service's ParseUserID) and returns what it says.
using TokenParser =
    std::function<asio::awaitable<Result<TokenIdentity>>(const Ctx&, const std::string&)>;

// The error of a request without a token where the caller must be known: status 401, code
// 100010002.
const Error& ErrInvalidTokenOrMethod();

// The caller of the request: the request's token verified by `parse`. Without a token it fails
// with ErrInvalidTokenOrMethod(); a failed verification returns the parser's error unchanged.
asio::awaitable<Result<TokenIdentity>> GetCaller(const http::Request& request,
                                                 const TokenParser& parse);

// A listing's option from the "query" parameter; absent or empty is an empty option. Text that is
// no JSON query option fails with status 400 and `code` (the listing's own).
Result<store::QueryOption> DecodeQuery(const http::Request& request, int code);

// The document of the project header every handler reads (GetProjectID).
std::vector<http::ParamDoc> ProjectParams();

namespace internal {

// Code of every body-decoding failure.
inline constexpr int kDecodeCode = 100020001;

Result<nlohmann::json> ParseBody(const http::Request& request);
Error DecodeFailure(std::string_view text);
Error EncodeFailure(std::string_view text);
Error RedecodeFailure(std::string_view text);
// The text to decode again after the apostrophe rule, or nullopt when decoding ends with the
// first pass.
std::optional<std::string> Rewrite(const http::Request& request, std::string encoded);

template <class T>
constexpr bool kIsJsonValue =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class Json, class T>
Status DecodeInto(Json& document, T& target, Error (*failure)(std::string_view)) {
  if constexpr (kIsJsonValue<T>) {
    NumbersToDoubles(document);
    target = T(std::move(document));
  } else {
    try {
      document.get_to(target);
    } catch (const std::exception& e) {
      return Fail(failure(e.what()));
    }
  }
  return {};
}

}  // namespace internal

// Decodes the request body into `target` (nlohmann from_json; unknown keys are the type's
// business; an untyped target holds every number as a double). Then re-encodes the target with the
// service's encoder and decodes it once more with every apostrophe written as "u+0027" (ResJSON
// turns it back on the way out), so that stored texts carry the placeholder. Failures are status
// 400, code 100020001.
template <class T>
Status ParseJSON(const http::Request& request, T& target) {
  auto document = internal::ParseBody(request);
  if (!document) return Fail(document.error());
  if (Status decoded = internal::DecodeInto(*document, target, internal::DecodeFailure); !decoded) {
    return decoded;
  }
  Result<std::string> encoded = Fail(Error("not encoded"));
  try {
    if constexpr (internal::kIsJsonValue<T>) {
      encoded = EncodeJson(target);
    } else {
      encoded = EncodeJson(nlohmann::json(target));
    }
  } catch (const std::exception& e) {
    return Fail(internal::EncodeFailure(e.what()));
  }
  if (!encoded) return Fail(internal::EncodeFailure(encoded.error().Text()));
  std::optional<std::string> again = internal::Rewrite(request, std::move(*encoded));
  if (!again) return {};
  Result<nlohmann::json> redecoded = ParseJson(*again);
  if (!redecoded) return Fail(internal::RedecodeFailure(redecoded.error().Text()));
  return internal::DecodeInto(*redecoded, target, internal::RedecodeFailure);
}

}  // namespace zolvex::api
