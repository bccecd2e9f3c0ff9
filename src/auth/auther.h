#pragma once

// The token service: parses, issues and revokes the signed tokens (JWT) that callers present.
// Tokens of kind "spm" are tenant-level tokens issued by the platform's tenant service; tokens of
// kind "project" are issued here for one project. Revoked tokens are listed in Redis (one key per
// token: the prefix followed by the token, value "1", expiring with the token), shared by every
// replica.
//
// Thread-safe; keeps no mutable state. ParseUserID and DestroyToken block on Redis: call them at
// start-up or on the blocking pool; coroutines use async.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/jwt.h"
#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::redis {
class Client;
}

namespace zolvex::auth {

inline constexpr std::string_view kTokenTypeSpm = "spm";
inline constexpr std::string_view kTokenTypeProject = "project";

struct Options {
  // "HS256", "HS384"; anything else (empty included) HS512.
  std::string signing_method;
  // Its bytes are the HMAC key; the platform's token issuer uses the same. Must not be empty.
  std::string signing_key;
  // Lifetime of issued tokens.
  std::chrono::seconds expired{0};
  // Key prefix of the revocation list.
  std::string redis_prefix;
};

// An issued token.
class TokenInfo {
 public:
  TokenInfo(std::string access_token, std::string token_type, std::int64_t expires_at)
      : access_token_(std::move(access_token)),
        token_type_(std::move(token_type)),
        expires_at_(expires_at) {}

  const std::string& GetAccessToken() const { return access_token_; }
  // "Bearer".
  const std::string& GetTokenType() const { return token_type_; }
  // Unix seconds.
  std::int64_t GetExpiresAt() const { return expires_at_; }
  // {"access_token": ..., "token_type": ..., "expires_at": ...}
  std::string EncodeToJSON() const;

 private:
  std::string access_token_;
  std::string token_type_;
  std::int64_t expires_at_;
};

// Who a token speaks for.
struct TokenUser {
  Custom custom;           // the token kind
  std::string project_id;  // "projectId"
  std::string user_id;     // "sub"
};

class Auther {
 public:
  virtual ~Auther() = default;

  // Verifies the token and checks that it is not revoked. Errors (all HTTP status 401): an empty,
  // non-HMAC or otherwise invalid or revoked token: ErrInvalidToken(); a token that does not parse
  // or verify (bad signature, expired...): code 100010001 with the reason as message; Redis
  // failing: HTTP status 503, code 100010003 "store错误,Redis不可用" with Redis's error as cause.
  virtual Result<TokenUser> ParseUserID(const Ctx& ctx, std::string_view token) = 0;

  // Issues a token of `kind` for the project and user, valid from now for the configured lifetime
  // or `at_least`, whichever is longer (a token the service issues for its own use must outlive
  // the request it is for, whatever JWTAuth.Expired says; 0 included). Validity is counted in
  // whole seconds from the current one, so a token is good for more than its lifetime, never
  // less. A signing failure is code 100010004 (HTTP status 401) with the reason.
  virtual Result<TokenInfo> GenerateToken(const Ctx& ctx, std::string_view kind,
                                          std::string_view project_id, std::string_view user_id,
                                          std::chrono::seconds at_least) = 0;
  // For the configured lifetime alone.
  Result<TokenInfo> GenerateToken(const Ctx& ctx, std::string_view kind,
                                  std::string_view project_id, std::string_view user_id) {
    return GenerateToken(ctx, kind, project_id, user_id, std::chrono::seconds::zero());
  }

  // Verifies the token (errors as ParseUserID's) and lists it as revoked until it expires.
  virtual Status DestroyToken(const Ctx& ctx, std::string_view token) = 0;

  // ParseUserID in its two halves, for callers that await Redis themselves (async.h): Verify does
  // everything but the revocation lookup and never blocks; the lookup is "EXISTS
  // RevocationKey(token)" on Store(), its answer judged by AfterRevocationCheck.
  virtual Result<TokenUser> Verify(std::string_view token) = 0;
  virtual std::string RevocationKey(std::string_view token) const = 0;
  virtual redis::Client& Store() = 0;
};

// The user of a verified token once the revocation lookup answered with `revoked` (the number of
// matching entries): ErrInvalidToken() when revoked, status 503 code 100010003
// "store错误,Redis不可用" when Redis failed.
Result<TokenUser> AfterRevocationCheck(TokenUser user, const Result<std::int64_t>& revoked);

// The wall clock of the token times; tests inject a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The token service over `store` (which outlives it). An empty signing key is refused: a token
// signed with it would prove nothing. A null clock means the system clock.
Result<std::unique_ptr<Auther>> NewAuth(redis::Client& store, const Options& options,
                                        Clock clock = nullptr);

}  // namespace zolvex::auth
