#include "config/secrets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace zolvex::config {
namespace {

using nlohmann::json;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(Base64Test, LenientDecodingKeepsTheGroupsBeforeTheFirstBadCharacter) {
  struct Case {
    std::string_view text;
    std::string want;
    bool strict_ok;
  };
  const Case cases[] = {
      {"YWJj", "abc", true},
      {"YWI=", "ab", true},
      {"YQ==", "a", true},
      {"YWJj\nZGVm", "abcdef", true},  // line breaks are skipped
      {"", "", true},
      {"YWJj!ZGVm", "abc", false},  // stops at "!"
      {"YWJjZG!m", "abc", false},   // the group holding the bad character is dropped
      {"YWJjZGV", "abc", false},    // a group cut short without padding
      {"YQ=", "", false},           // padding cut short
      {"YQ==YWJj", "a", false},     // data after the padding
      {"=", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64Lenient(c.text), c.want) << c.text;
    EXPECT_EQ(DecodeBase64(c.text).has_value(), c.strict_ok) << c.text;
  }
  for (std::string_view bytes : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    EXPECT_EQ(*DecodeBase64(EncodeBase64(bytes)), bytes);
  }
}

TEST(ResolveValuesTest, UnwrapsEncValuesAtAnyDepthAndLeavesTheRest) {
  json tree = json::parse(R"js({
    "App": {
      "Password": "ENC(YWJj)",
      "Open": "ENC(YWJj",
      "Empty": "ENC()",
      "Partial": "ENC(YWJj*ZGVm)",
      "Plain": "YWJj",
      "Inner": "x ENC(YWJj)",
      "List": ["ENC(ZGVm)", {"Deep": "ENC(Z2hp)"}],
      "Number": 5
    },
    "ENC(YWJj)": "keys are not values"
  })js");
  ASSERT_TRUE(ResolveValues(tree, std::nullopt));
  EXPECT_EQ(tree, json::parse(R"js({
    "App": {
      "Password": "abc",
      "Open": "ENC(YWJj",
      "Empty": "",
      "Partial": "abc",
      "Plain": "YWJj",
      "Inner": "x ENC(YWJj)",
      "List": ["def", {"Deep": "ghi"}],
      "Number": 5
    },
    "ENC(YWJj)": "keys are not values"
  })js"));
}

TEST(AesTest, RoundTripsAndReadsValuesMadeByStandardTools) {
  for (std::string_view plain : {"", "a", "s3cret-pass", "exactly16bytes!!", "多字节 secret"}) {
    auto wrapped = EncryptValue(plain, kKey);
    ASSERT_TRUE(wrapped);
    json tree = {{"Password", *wrapped}};
    ASSERT_TRUE(ResolveValues(tree, kKey));
    EXPECT_EQ(tree["Password"], plain);
  }
  // Made with: printf %s s3cret-pass | openssl enc -aes-256-cbc -K <hex of the key>
  //            -iv <hex of its first 16 bytes> -base64 -A
  json tree = {{"Password", "AES(LbNGGSmFxq6ynGxw2zeQ1w==)"},
               {"Empty", "AES(OK6Do+3SKnHs8pZTnd9zIA==)"}};
  ASSERT_TRUE(ResolveValues(tree, kKey));
  EXPECT_EQ(tree["Password"], "s3cret-pass");
  EXPECT_EQ(tree["Empty"], "");
  EXPECT_EQ(*EncryptValue("s3cret-pass", kKey), "AES(LbNGGSmFxq6ynGxw2zeQ1w==)");
}

// A ciphertext whose only block decrypts to "abcdefghijklmn!\x02": its last byte claims two bytes
// of padding that are not there.
std::string BrokenPadding() {
  std::string plain = "abcdefghijklmn!\x02";
  auto wrapped = EncryptValue(plain, kKey);  // two blocks: the data and a full padding block
  auto cipher = DecodeBase64(wrapped->substr(4, wrapped->size() - 5));
  return "AES(" + EncodeBase64(cipher->substr(0, 16)) + ")";
}

TEST(AesTest, EachFailureEndsWithTheDecryptionMessage) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string_view> key;
    std::string want;  // the whole error text
    bool bad_value;    // the coded "加密字符串错误！" is the cause
  };
  const std::string kWrongKey(32, 'k');
  const Case cases[] = {
      {"no key set", "AES(LbNGGSmFxq6ynGxw2zeQ1w==)", std::nullopt,
       "解析密码错误,ZOLVEX_CONFIG_KEY is not set: AES(...) values need the 32-byte "
       "configuration key",
       false},
      {"key of the wrong size", "AES(LbNGGSmFxq6ynGxw2zeQ1w==)", "short",
       "解析密码错误,ZOLVEX_CONFIG_KEY must be 32 bytes long, it has 5", false},
      {"not Base64", "AES(not base64!)", kKey, "解析密码错误,invalid Base64 at byte 3", false},
      {"not whole blocks", "AES(YWJj)", kKey,
       "解析密码错误,the ciphertext is 3 bytes long, not a multiple of the 16-byte block", false},
      {"empty ciphertext", "AES()", kKey, "解析密码错误,加密字符串错误！", true},
      {"wrong key", "AES(LbNGGSmFxq6ynGxw2zeQ1w==)", kWrongKey, "解析密码错误,加密字符串错误！",
       true},
      {"padding count without its padding", BrokenPadding(), kKey, "解析密码错误,加密字符串错误！",
       true},
  };
  for (const auto& c : cases) {
    json tree = {{"App", {{"List", {c.value}}}}};
    auto status = ResolveValues(tree, c.key);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().Text(), c.want) << c.name;
    EXPECT_EQ(status.error().Is(ErrBadEncryptedValue()), c.bad_value) << c.name;
  }
  EXPECT_EQ(ErrBadEncryptedValue().Code(), 100050041);
}

TEST(AesTest, UnclosedWrapperIsLeftAsItIs) {
  json tree = {{"Password", "AES(LbNGGSmFxq6ynGxw2zeQ1w=="}};
  ASSERT_TRUE(ResolveValues(tree, std::nullopt));  // no key needed: nothing to decrypt
  EXPECT_EQ(tree["Password"], "AES(LbNGGSmFxq6ynGxw2zeQ1w==");
}

}  // namespace
}  // namespace zolvex::config
