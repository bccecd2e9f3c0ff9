/*
 * Issues signed bearer tokens, verifies them and revokes them before their expiry through entries
 * in Redis. A check has two halves: Verify judges the token itself without Redis, then the count
 * of its revocation key goes to AfterRevocationCheck. ParseUserID joins the halves in one blocking
 * call, while the awaitable form in auth/async.h does its own lookup between them, so both reach
 * the same verdict. DestroyToken writes the key that these lookups find.
 */
#include "auth/auther.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/unavailable.h"
#include "redis/client.h"

namespace zolvex::auth {

namespace {

constexpr int kCodeParse = 100010001;
constexpr int kCodeSign = 100010004;

// Redis, which holds the revocation list, failed: not the caller's fault (a 401 would read as a
// bad token), so 503 with Redis named (docs/authentication.md).
Error StoreError(const Error& cause) {
  return Unavailable(kCodeRedisUnavailable, "store错误,Redis不可用", cause);
}

class JwtAuther final : public Auther {
 public:
  JwtAuther(redis::Client& store, Options options, Clock clock)
      : store_(store),
        options_(std::move(options)),
        method_(SigningMethodFromSetting(options_.signing_method)),
        clock_(std::move(clock)) {}

  Result<TokenUser> ParseUserID(const Ctx& ctx, std::string_view token) override {
    auto user = Verify(token);
    if (!user) return user;
    // Reached only by a token that verified, so a bad one costs no Redis round trip.
    return AfterRevocationCheck(std::move(*user), store_.Exists(ctx, {RevocationKey(token)}));
  }

  Result<TokenUser> Verify(std::string_view token) override {
    // An empty token gets the plain invalid-token answer here instead of the parse error that
    // VerifyClaims would build.
    if (token.empty()) return Fail(ErrInvalidToken());
    auto claims = VerifyClaims(token);
    if (!claims) return Fail(std::move(claims.error()));
    return TokenUser{.custom = std::move(claims->custom),
                     .project_id = std::move(claims->project_id),
                     .user_id = std::move(claims->subject)};
  }

  // The key holds the whole token, so revoking one leaves the user's other tokens valid. Lookup
  // and revocation must both build it here, or a revoked token would not be found.
  std::string RevocationKey(std::string_view token) const override {
    return options_.redis_prefix + std::string(token);
  }

  redis::Client& Store() override { return store_; }

  using Auther::GenerateToken;
  Result<TokenInfo> GenerateToken(const Ctx& ctx, std::string_view kind,
                                  std::string_view project_id, std::string_view user_id,
                                  std::chrono::seconds at_least) override {
    // One clock reading serves all three time claims, so the lifetime is exact to the second.
    std::int64_t now = NowSeconds();
    // The longer lifetime wins: with 7200 s configured, an at_least of 3600 s still gives 7200 s,
    // and 86400 s gives 86400 s.
    Claims claims{.expires_at = now + std::max(options_.expired, at_least).count(),
                  .issued_at = now,
                  .not_before = now,
                  .subject = std::string(user_id),
                  .project_id = std::string(project_id),
                  .custom = {.token_type = std::string(kind)}};
    auto token = SignToken(claims, method_, options_.signing_key);
    if (!token) return Fail(NewResponse(401, kCodeSign, EmptyData(), "{}", token.error().Text()));
    return TokenInfo(std::move(*token), "Bearer", claims.expires_at);
  }

  Status DestroyToken(const Ctx& ctx, std::string_view token) override {
    // A token that fails verification is refused here, so no entry is written for it.
    auto claims = VerifyClaims(token);
    if (!claims) return Fail(std::move(claims.error()));
    // The token passes verification until the clock leaves its expiry second (every verified
    // token has one), so the entry lives until then.
    auto end = std::chrono::system_clock::time_point(std::chrono::seconds(claims->expires_at + 1));
    // With expires_at 1000 and the clock at 990.4 s, end is 1001 and the entry lives 10600 ms.
    // Rounding down could drop it a fraction of a millisecond early.
    auto ttl = std::chrono::ceil<std::chrono::milliseconds>(end - clock_());
    auto stored = store_.Set(ctx, RevocationKey(token), "1", ttl);
    if (!stored) return Fail(StoreError(stored.error()));
    return {};
  }

 private:
  std::int64_t NowSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
  }

  // Shared by Verify and DestroyToken, so both answer a bad token with the same error.
  Result<Claims> VerifyClaims(std::string_view token) const {
    auto claims = ParseToken(token, method_, options_.signing_key, NowSeconds());
    if (claims) return claims;
    // A non-HMAC token comes back as the invalid-token error itself.
    if (!claims.error().IsPlain()) return claims;
    return Fail(NewResponse(401, kCodeParse, EmptyData(), "{}", claims.error().Text()));
  }

  redis::Client& store_;
  const Options options_;
  // Computed from options_ in the constructor, so it must stay declared after it: members are
  // initialised in declaration order.
  const SigningMethod method_;
  const Clock clock_;
};

}  // namespace

// A failed lookup refuses the token, so an outage of Redis never lets a revoked one through.
Result<TokenUser> AfterRevocationCheck(TokenUser user, const Result<std::int64_t>& revoked) {
  if (!revoked) return Fail(StoreError(revoked.error()));
  if (*revoked > 0) return Fail(ErrInvalidToken());
  return user;
}

// ordered_json keeps the fields in the order written here; plain json would sort them by name.
std::string TokenInfo::EncodeToJSON() const {
  nlohmann::ordered_json value = {
      {"access_token", access_token_}, {"token_type", token_type_}, {"expires_at", expires_at_}};
  // Only non-finite numbers fail to encode; this record has none.
  return EncodeJson(value).value();
}

Result<std::unique_ptr<Auther>> NewAuth(redis::Client& store, const Options& options, Clock clock) {
  if (options.signing_key.empty()) {
    return Fail(Error("令牌签名密钥为空(JWTAuth.SigningKey)"));
  }
  // An empty clock cannot be called, so the system clock stands in. Tests can pass their own to
  // move time.
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // The options are copied, but the store is kept by reference and must outlive the returned
  // Auther.
  return std::make_unique<JwtAuther>(store, options, std::move(clock));
}

}  // namespace zolvex::auth
