/*
 * Tests the encoding, signing and parsing of tokens as pure functions, with keys and times passed
 * in and no store or clock. The base64url and JSON output is compared with exact texts, and tokens
 * from SignToken and from a published example must parse. For the refusals RawToken signs headers
 * and payloads that SignToken would not write, PartOf cuts out parts to be recombined, and the
 * error text shows which check of ParseToken stopped the token.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zolvex::auth {
namespace {

// Signs arbitrary header and payload texts, for tokens Sign never makes.
std::string RawToken(std::string_view header, std::string_view payload, std::string_view key,
                     const EVP_MD* md = EVP_sha256()) {
  // The header is not read: `md` alone decides the digest. A token meant to verify under another
  // method than HS256 needs both the matching "alg" and the matching `md`.
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), size));
}

// Parts count from 0: header, payload, signature. The token must have at least `index` dots. For
// the last part no further dot is found, and substr cuts the oversized length down to the end of
// the text.
std::string PartOf(const std::string& token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  return token.substr(start, token.find('.', start) - start);
}

TEST(Base64UrlTest, RoundTripsWithTheUrlAlphabetAndNoPadding) {
  struct Case {
    std::string data;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters that differ from standard Base64
  };
  // The last row traced: the bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, which the
  // URL alphabet writes as "-_-_".
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.data), c.text);
    EXPECT_EQ(Base64UrlDecode(c.text).value(), c.data) << c.text;
  }
  // Padding, the standard alphabet, an impossible length, foreign characters, and spellings whose
  // last character sets low bits no byte uses ("Zh" and "Zm9" decode to the same bytes as "Zg" and
  // "Zm8" in lenient decoders).
  for (std::string bad : {"Zg==", "+/+/", "Z", "Zm9v!", "Zm 9", "Zh", "Zm9", "-_-_Zh"}) {
    // "Zh" ends in value 33, binary 100001, of which only the top two bits belong to the byte;
    // encoding that byte again gives "Zg", so the texts differ. "-_-_Zh" shows that the rule also
    // holds after a complete group.
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

TEST(SigningMethodTest, ChoosesHs512UnlessHs256OrHs384IsNamed) {
  struct Case {
    std::string setting;
    SigningMethod method;
  } cases[] = {
      {"HS256", SigningMethod::kHS256}, {"HS384", SigningMethod::kHS384},
      {"HS512", SigningMethod::kHS512}, {"", SigningMethod::kHS512},
      {"hs256", SigningMethod::kHS512}, {"RS256", SigningMethod::kHS512},
  };
  // Names are matched exactly: "hs256" in lower case counts as unknown and selects HS512 without
  // an error.
  for (const auto& c : cases) EXPECT_EQ(SigningMethodFromSetting(c.setting), c.method) << c.setting;
}

TEST(EncodeClaimsTest, OmitsEmptyStandardClaims) {
  Claims claims{.expires_at = 1700003600,
                .issued_at = 1700000000,
                .not_before = 1700000000,
                .subject = "u<1>&",
                .project_id = "p1",
                .custom = {.token_type = "project"}};
  EXPECT_EQ(EncodeClaims(claims).value(),
            R"({"exp":1700003600,"iat":1700000000,"nbf":1700000000,"sub":"u\u003c1\u003e\u0026",)"
            R"("projectId":"p1","custom":{"tokenType":"project"}})");
  // With nothing set, the two claims that are always written remain, with empty values.
  EXPECT_EQ(EncodeClaims(Claims{}).value(), R"({"projectId":"","custom":{"tokenType":""}})");
  Claims all{.audience = "a", .id = "j", .issuer = "i"};
  EXPECT_EQ(EncodeClaims(all).value(),
            R"({"aud":"a","jti":"j","iss":"i","projectId":"","custom":{"tokenType":""}})");
}

TEST(SignTokenTest, SignsWithTheChosenMethodAndVerifies) {
  // The time 150 used below lies between "iat" 100 and "exp" 200. "nbf" and the token kind stay
  // unset, so the comparison at the end also shows that omitted and empty values come back as
  // defaults.
  const Claims claims{.expires_at = 200, .issued_at = 100, .subject = "u", .project_id = "p"};
  for (auto method : {SigningMethod::kHS256, SigningMethod::kHS384, SigningMethod::kHS512}) {
    auto token = SignToken(claims, method, "key");
    ASSERT_TRUE(token);
    // The header's keys come out sorted, "alg" before "typ", although SignToken lists them the
    // other way round.
    EXPECT_EQ(Base64UrlDecode(PartOf(*token, 0)).value(),
              R"({"alg":")" + std::string(AlgName(method)) + R"(","typ":"JWT"})");
    auto parsed = ParseToken(*token, method, "key", 150);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, claims);
  }
}

TEST(ParseTokenTest, AcceptsAStandardExampleToken) {
  // The HMAC SHA-256 example of the JWS standard (RFC 7515, appendix A.1).
  const std::string key =
      Base64UrlDecode(
          "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwj"
          "AzZr1Z9CAow")
          .value();
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The key is given in base64url and decoded first, since HMAC takes its raw bytes. The time
  // passed equals the token's "exp", its last valid second.
  auto claims = ParseToken(token, SigningMethod::kHS256, key, 1300819380);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->issuer, "joe");
  EXPECT_EQ(claims->expires_at, 1300819380);
}

TEST(ParseTokenTest, RefusesBadTokens) {
  const std::string key = "secret";
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // Chosen to sit right at the limits below: "exp" 999 has just passed, while "iat" and "nbf" 1001
  // are one second ahead.
  const std::int64_t now = 1000;
  auto good = RawToken(hs256, R"({"exp":2000,"sub":"u"})", key);
  // Keeps the header and signature of the good token and swaps in a payload with a later expiry,
  // so only the MAC can expose the change.
  auto tampered =
      PartOf(good, 0) + "." + Base64UrlEncode(R"({"exp":9999,"sub":"u"})") + "." + PartOf(good, 2);
  // The checks run in order, so a case must pass the earlier ones to reach its own. The cases
  // about claims and times are therefore signed with the right key, and so are the "none" and
  // "RS256" ones, which shows that a matching HMAC does not help a token that names another
  // algorithm.
  struct Case {
    std::string name;
    std::string token;
    std::string text;  // empty: the invalid-token error
  } cases[] = {
      {"two segments", "a.b", "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"header not base64url", "*." + PartOf(good, 1) + "." + PartOf(good, 2),
       "token header: illegal base64url data"},
      {"header not JSON", RawToken("nope", "{}", key), "token header is not a JSON object"},
      {"no alg", RawToken(R"({"typ":"JWT"})", "{}", key), "token header names no signing method"},
      {"none alg", RawToken(R"({"alg":"none"})", "{}", key), ""},
      {"RSA alg", RawToken(R"({"alg":"RS256"})", "{}", key), ""},
      {"other key", RawToken(hs256, R"({"exp":2000})", "other"), "signature is invalid"},
      {"alg names another HMAC than the configured one",
       RawToken(R"({"alg":"HS512"})", R"({"exp":2000})", key, EVP_sha512()),
       "signing method HS512 is invalid"},
      {"tampered claims", tampered, "signature is invalid"},
      {"empty signature", PartOf(good, 0) + "." + PartOf(good, 1) + ".", "signature is invalid"},
      {"claims not an object", RawToken(hs256, "[1]", key), "token claims are not a JSON object"},
      {"exp not an integer", RawToken(hs256, R"({"exp":"2000"})", key),
       "token claim \"exp\" is not an integer"},
      {"exp with a fraction", RawToken(hs256, R"({"exp":2000.5})", key),
       "token claim \"exp\" is not an integer"},
      {"sub not a text", RawToken(hs256, R"({"sub":1})", key), "token claim \"sub\" is not a text"},
      {"custom not an object", RawToken(hs256, R"({"custom":"spm"})", key),
       "token claim \"custom\" is not an object"},
      {"no expiry", RawToken(hs256, R"({"sub":"u"})", key), "token has no expiry"},
      {"expired", RawToken(hs256, R"({"exp":999})", key), "token is expired"},
      {"issued later", RawToken(hs256, R"({"exp":2000,"iat":1001})", key),
       "token used before issued"},
      {"not valid yet", RawToken(hs256, R"({"exp":2000,"nbf":1001})", key),
       "token is not valid yet"},
      // Another spelling of the signature: its last character with a low bit set that no byte
      // uses (a SHA-256 MAC is 32 bytes, so the last of its 43 characters carries 2 unused bits).
      {"signature respelt",
       good.substr(0, good.size() - 1) +
           std::string(1,
                       [&] {
                         const std::string alphabet =
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
                         // The neighbouring index differs only in the lowest bit, one of the two
                         // unused ones. Length and decoded bytes would stay the same, so the
                         // spelling alone causes the refusal.
                         return alphabet[alphabet.find(good.back()) ^ 1];
                       }()),
       "token signature: illegal base64url data"},
  };
  for (const auto& c : cases) {
    auto claims = ParseToken(c.token, SigningMethod::kHS256, key, now);
    ASSERT_FALSE(claims) << c.name;
    if (c.text.empty()) {
      // Two kinds of failure are told apart: the shared invalid-token error for algorithms outside
      // HMAC, and plain errors with a text for the rest. Auther's tests see the same plain texts
      // again under code 100010001.
      EXPECT_TRUE(claims.error().Is(ErrInvalidToken())) << c.name << ": " << claims.error().Text();
    } else {
      EXPECT_TRUE(claims.error().IsPlain()) << c.name;
      EXPECT_EQ(claims.error().Text(), c.text) << c.name;
    }
  }
}

TEST(ParseTokenTest, TimesAreInclusiveAtTheBoundaries) {
  const std::string key = "secret";
  // With the three times equal, the token is valid during the single second 1000: at 999 it is not
  // yet issued, at 1001 it has expired.
  auto token = RawToken(R"({"alg":"HS256"})", R"({"exp":1000,"iat":1000,"nbf":1000})", key);
  EXPECT_TRUE(ParseToken(token, SigningMethod::kHS256, key, 1000));
  EXPECT_FALSE(ParseToken(token, SigningMethod::kHS256, key, 999));
  EXPECT_FALSE(ParseToken(token, SigningMethod::kHS256, key, 1001));
}

TEST(ParseTokenTest, ReadsTheCustomClaims) {
  const std::string key = "secret";
  // "exp" 1 is enough because the time passed below is 0. The unknown claim "x" must be ignored,
  // and the missing "iat" and "nbf" are not checked.
  auto token =
      RawToken(R"({"alg":"HS384"})",
               R"({"exp":1,"sub":"u1","projectId":"p1","custom":{"tokenType":"spm"},"x":1})", key,
               EVP_sha384());
  auto claims = ParseToken(token, SigningMethod::kHS384, key, 0);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->subject, "u1");
  EXPECT_EQ(claims->project_id, "p1");
  EXPECT_EQ(claims->custom.token_type, "spm");
}

}  // namespace
}  // namespace zolvex::auth
