// The token service with a fake store: every Redis call a test does not expect fails it.

#include "auth/auther.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "redis/client.h"

namespace zolvex::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::Return;
using ::testing::StrictMock;

// Auther's commands arrive as lists of words, so the expectations can compare the command name,
// the full key, the flags and the TTL exactly.
class FakeStore : public redis::Client {
 public:
  MOCK_METHOD(Result<redis::Reply>, Command, (const Ctx&, const std::vector<std::string>&),
              (override));
  MOCK_METHOD(Status, Close, (), (override));
};

// Unix seconds at which the fixture's clock starts. With the 3600 s lifetime the tokens expire at
// 1700003600, the number written out in the JSON check below.
constexpr std::int64_t kT0 = 1700000000;

// The token with the lowest unused bit of its last character set: the same bytes, another text.
std::string Respelt(std::string token) {
  // A character's index here is its 6-bit value, so flipping the lowest bit of the index gives the
  // neighbouring character: "A" (0) becomes "B" (1). An HS512 signature is 64 bytes, 512 bits,
  // written in 86 characters that hold 516, so the last character has 4 unused bits and the flip
  // touches one of them.
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  token.back() = kAlphabet[kAlphabet.find(token.back()) ^ 1];
  return token;
}
constexpr char kPrefix[] = "revoked:";

// Text() is compared, not Message(): when Redis fails, Text() gives the cause, such as "connection
// refused", while Message() gives the service's own wording.
void ExpectError(const Error& error, int status, int code, const std::string& text) {
  EXPECT_EQ(error.StatusCode(), status) << error.Text();
  EXPECT_EQ(error.Code(), code) << error.Text();
  EXPECT_EQ(error.Text(), text);
}

// Every Auther made here works on the one store_ and reads now_ through its clock, so a test moves
// time for existing services by assigning now_. The mock is strict: a test that sets no
// expectation also proves that Redis was not asked.
class AutherTest : public ::testing::Test {
 protected:
  // The clock captures the fixture, so the returned service must not outlive the test. Two
  // services made with the same method and key accept each other's tokens, which several tests
  // rely on.
  std::unique_ptr<Auther> Make(std::string method = "HS512", std::string key = "secret") {
    auto auther = NewAuth(store_,
                          Options{.signing_method = std::move(method),
                                  .signing_key = std::move(key),
                                  .expired = seconds(3600),
                                  .redis_prefix = kPrefix},
                          [this] { return now_; });
    EXPECT_TRUE(auther) << auther.error().Text();
    return std::move(*auther);
  }

  // Sets no expectation on the store: issuing a token must not touch Redis.
  std::string Issue(Auther& auther, std::string_view kind = kTokenTypeProject) {
    auto info = auther.GenerateToken(ctx_, kind, "p1", "u1");
    EXPECT_TRUE(info) << info.error().Text();
    return info->GetAccessToken();
  }

  // Allows exactly one lookup, on the prefix followed by the unchanged token text; a second lookup
  // or another key fails the test.
  void ExpectExists(const std::string& token, Result<redis::Reply> reply) {
    EXPECT_CALL(store_, Command(testing::_, ElementsAre("EXISTS", kPrefix + token)))
        .WillOnce(Return(std::move(reply)));
  }

  StrictMock<FakeStore> store_;
  system_clock::time_point now_{seconds(kT0)};
  const Ctx ctx_;
};

TEST_F(AutherTest, RefusesAnEmptySigningKey) {
  auto auther = NewAuth(store_, Options{.signing_key = ""});
  ASSERT_FALSE(auther);
  EXPECT_EQ(auther.error().Text(), "令牌签名密钥为空(JWTAuth.SigningKey)");
}

TEST_F(AutherTest, IssuesBearerTokensWithTheConfiguredMethod) {
  struct Case {
    std::string setting;
    std::string alg;
  } cases[] = {{"HS256", "HS256"},
               {"HS384", "HS384"},
               {"HS512", "HS512"},
               {"", "HS512"},
               {"RS256", "HS512"}};
  // "RS256" is a setting here, not a token's algorithm: a name the service does not know falls
  // back to HS512 instead of failing.
  for (const auto& c : cases) {
    auto info = Make(c.setting)->GenerateToken(ctx_, "spm", "p1", "u1");
    ASSERT_TRUE(info) << c.setting;
    EXPECT_EQ(info->GetTokenType(), "Bearer");
    EXPECT_EQ(info->GetExpiresAt(), kT0 + 3600);
    const std::string& token = info->GetAccessToken();
    auto header = nlohmann::json::parse(Base64UrlDecode(token.substr(0, token.find('.'))).value());
    EXPECT_EQ(header, (nlohmann::json{{"typ", "JWT"}, {"alg", c.alg}})) << c.setting;
    // Read with ParseToken rather than ParseUserID, which would ask the store. The time passed is
    // kT0, equal to "iat" and "nbf", so this also relies on those bounds being inclusive.
    auto claims = ParseToken(token, SigningMethodFromSetting(c.setting), "secret", kT0).value();
    EXPECT_EQ(claims, (Claims{.expires_at = kT0 + 3600,
                              .issued_at = kT0,
                              .not_before = kT0,
                              .subject = "u1",
                              .project_id = "p1",
                              .custom = {.token_type = "spm"}}));
    EXPECT_EQ(info->EncodeToJSON(), R"({"access_token":")" + token +
                                        R"(","token_type":"Bearer","expires_at":1700003600})");
  }
}

TEST_F(AutherTest, ParsesTheUserOfAValidToken) {
  auto auther = Make();
  auto token = Issue(*auther, kTokenTypeSpm);
  // EXISTS answers with the number of keys found, so 0 means that the token is not revoked.
  ExpectExists(token, redis::Reply::Integer(0));
  auto user = auther->ParseUserID(ctx_, token);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->custom.token_type, "spm");
  EXPECT_EQ(user->project_id, "p1");
  EXPECT_EQ(user->user_id, "u1");
}

TEST_F(AutherTest, OnlyTheConfiguredMethodVerifies) {
  // A token does not choose its algorithm: the same key under HS256 is refused by an HS512
  // service, and the unset setting means HS512.
  auto hs256 = Issue(*Make("HS256"));
  // No lookup is expected: the algorithm is refused before Redis comes into play.
  auto refused = Make("")->ParseUserID(ctx_, hs256);
  ASSERT_FALSE(refused);
  ExpectError(refused.error(), 401, 100010001, "signing method HS256 is invalid");

  auto hs512 = Issue(*Make("HS512"));
  ExpectExists(hs512, redis::Reply::Integer(0));
  EXPECT_TRUE(Make("")->ParseUserID(ctx_, hs512));
}

TEST_F(AutherTest, ParseUserIDRefusesBadTokens) {
  auto auther = Make();
  auto token = Issue(*auther);
  auto foreign = Issue(*Make("HS512", "another key"));
  // The trailing dot leaves an empty third segment, so the token passes the segment count and is
  // refused for its algorithm.
  auto unsigned_token = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                        Base64UrlEncode(R"({"sub":"root"})") + ".";

  struct Case {
    std::string name;
    std::string token;
    // Without a value no expectation is set, and the strict mock then fails the case if the store
    // is asked: a token that does not verify must be refused before the lookup.
    std::optional<Result<redis::Reply>> exists;  // the store's answer, when it is asked
    int status, code;
    std::string text;
  } cases[] = {
      {"empty", "", std::nullopt, 401, 401, "令牌失效"},
      {"unsigned", unsigned_token, std::nullopt, 401, 401, "令牌失效"},
      {"other key", foreign, std::nullopt, 401, 100010001, "signature is invalid"},
      // The revocation list holds the text of a token: another spelling of the same signature
      // must not pass where the original is revoked.
      {"signature respelt", Respelt(token), std::nullopt, 401, 100010001,
       "token signature: illegal base64url data"},
      {"malformed", "abc", std::nullopt, 401, 100010001,
       "token contains an invalid number of segments"},
      {"revoked", token, redis::Reply::Integer(1), 401, 401, "令牌失效"},
      // Redis failing is no bad token: 503, Redis named, its own text kept as the cause.
      {"store down", token, Fail(Error("connection refused")), 503, 100010003,
       "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists) ExpectExists(c.token, *c.exists);
    auto user = auther->ParseUserID(ctx_, c.token);
    ASSERT_FALSE(user);
    ExpectError(user.error(), c.status, c.code, c.text);
    // Checks that the lookup expected by this case did happen, and clears it so that it cannot
    // serve the next case.
    testing::Mock::VerifyAndClearExpectations(&store_);
  }
}

TEST_F(AutherTest, TokenTimesFollowTheClock) {
  auto auther = Make();
  auto token = Issue(*auther);  // valid from kT0 to kT0 + 3600 inclusive

  // Times are compared in whole seconds, so 3600.999 s after the issue still counts as 3600, the
  // last valid second.
  now_ = system_clock::time_point(seconds(kT0 + 3600) + milliseconds(999));
  ExpectExists(token, redis::Reply::Integer(0));
  EXPECT_TRUE(auther->ParseUserID(ctx_, token));

  now_ = system_clock::time_point(seconds(kT0 + 3601));
  auto expired = auther->ParseUserID(ctx_, token);
  ASSERT_FALSE(expired);
  ExpectError(expired.error(), 401, 100010001, "token is expired");

  // Both "iat" and "nbf" are kT0 and lie ahead now; "iat" is checked first, hence the text about
  // the issue time.
  now_ = system_clock::time_point(seconds(kT0 - 1));
  auto early = auther->ParseUserID(ctx_, token);
  ASSERT_FALSE(early);
  ExpectError(early.error(), 401, 100010001, "token used before issued");
}

TEST_F(AutherTest, DestroyTokenRevokesUntilTheTokenExpires) {
  auto auther = Make();
  auto token = Issue(*auther);  // expires at kT0 + 3600, so it passes until kT0 + 3601
  struct Case {
    milliseconds after_issue;
    std::string ttl;
  } cases[] = {
      {milliseconds(0), "3601000"}, {milliseconds(500), "3600500"}, {milliseconds(3'600'999), "1"}};
  // The TTL is the time left until the end of the expiry second, in milliseconds: 3 601 000 less
  // the time since the issue. After 500 ms that is 3 600 500; after 3 600 999 ms, the token's last
  // valid millisecond, it is 1. An entry that ended at "exp" itself would let the token pass again
  // for up to a second.
  for (const auto& c : cases) {
    now_ = system_clock::time_point(seconds(kT0)) + c.after_issue;
    EXPECT_CALL(store_, Command(testing::_, ElementsAre("SET", kPrefix + token, "1", "PX", c.ttl)))
        .WillOnce(Return(redis::Reply::StatusText("OK")));
    EXPECT_TRUE(auther->DestroyToken(ctx_, token)) << c.ttl;
  }
}

TEST_F(AutherTest, TokensWithoutExpiryAreRefused) {
  // Signed directly because GenerateToken sets an expiry. Method and key are the defaults of Make,
  // so the signature matches and the missing "exp" is the only reason left for the refusal.
  // Neither call may reach the store.
  auto token = SignToken(Claims{.subject = "u1"}, SigningMethod::kHS512, "secret").value();
  auto parsed = Make()->ParseUserID(ctx_, token);
  ASSERT_FALSE(parsed);
  ExpectError(parsed.error(), 401, 100010001, "token has no expiry");
  auto destroyed = Make()->DestroyToken(ctx_, token);
  ASSERT_FALSE(destroyed);
  ExpectError(destroyed.error(), 401, 100010001, "token has no expiry");
}

TEST_F(AutherTest, DestroyTokenReportsBadTokensAndStoreFailures) {
  auto auther = Make();
  auto bad = auther->DestroyToken(ctx_, "not-a-token");
  ASSERT_FALSE(bad);
  ExpectError(bad.error(), 401, 100010001, "token contains an invalid number of segments");

  auto token = Issue(*auther);
  // Without argument matchers this accepts whatever command DestroyToken sends; only the handling
  // of the failure matters here.
  EXPECT_CALL(store_, Command).WillOnce(Return(Fail(Error("timeout"))));
  auto failed = auther->DestroyToken(ctx_, token);
  ASSERT_FALSE(failed);
  ExpectError(failed.error(), 503, 100010003, "timeout");
  // The outer message names Redis, while Text() above still gives the cause.
  EXPECT_EQ(failed.error().Message(), "store错误,Redis不可用");
}

}  // namespace
}  // namespace zolvex::auth
