#pragma once

// Signed tokens (JWT, compact form) with HMAC signatures: the claims of the service's tokens, and
// the pure signing and verification behind Auther.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex::auth {

enum class SigningMethod { kHS256, kHS384, kHS512 };

// "HS256", "HS384" or "HS512": the "alg" of the token header.
std::string_view AlgName(SigningMethod method);
// The configured method: "HS256" and "HS384" name themselves; anything else (empty included) is
// HS512.
SigningMethod SigningMethodFromSetting(std::string_view setting);
// The HMAC method an "alg" names; nullopt for any other algorithm.
std::optional<SigningMethod> HmacMethodOf(std::string_view alg);

// The token kind.
struct Custom {
  std::string token_type;  // "tokenType": "spm" or "project"
  friend bool operator==(const Custom&, const Custom&) = default;
};

// The payload. Texts are omitted when empty and times (Unix seconds) when 0, except "projectId" and
// "custom", which are always written.
struct Claims {
  std::string audience;         // "aud"
  std::int64_t expires_at = 0;  // "exp"
  std::string id;               // "jti"
  std::int64_t issued_at = 0;   // "iat"
  std::string issuer;           // "iss"
  std::int64_t not_before = 0;  // "nbf"
  std::string subject;          // "sub"
  std::string project_id;       // "projectId"
  Custom custom;                // "custom"
  friend bool operator==(const Claims&, const Claims&) = default;
};

// Base64 with the URL alphabet and no padding. Decoding accepts only the one spelling Encode
// writes: a last character whose unused low bits are not zero is refused, so that a token has
// exactly one text (the revocation list matches the text).
std::string Base64UrlEncode(std::string_view data);
Result<std::string> Base64UrlDecode(std::string_view text);

// The payload's JSON text, as signed.
Result<std::string> EncodeClaims(const Claims& claims);
Result<Claims> DecodeClaims(std::string_view json);

// header.payload.signature, the header being {"alg": ..., "typ": "JWT"}.
Result<std::string> SignToken(const Claims& claims, SigningMethod method, std::string_view key);

// Verifies `token` and returns its claims. The header's "alg" must name `method` (a token does not
// choose its own algorithm); the signature is checked with `key`; "exp" is required; then "exp",
// "iat" and "nbf" (when not 0) against `now` (Unix seconds): the token is valid while iat <= now,
// nbf <= now and now <= exp.
//
// A token signed with anything but HMAC fails with ErrInvalidToken(); every other failure is a
// plain error whose text says what is wrong.
Result<Claims> ParseToken(std::string_view token, SigningMethod method, std::string_view key,
                          std::int64_t now);

}  // namespace zolvex::auth
