#include "platform/operation_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "tests/test_env.h"

namespace zolvex::platform {
namespace {

struct KeyPair {
  std::string private_pem;  // PKCS#1
  std::string public_pem;   // SubjectPublicKeyInfo
  std::string pkcs8_pem;
  std::string encrypted_pem;  // PKCS#1 under a pass phrase
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// A fresh 2048-bit pair in every form the tests need.
KeyPair NewKeyPair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EXPECT_NE(key, nullptr);
  KeyPair pair;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  pair.private_pem = BioText(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  pair.public_pem = BioText(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  pair.pkcs8_pem = BioText(bio);
  bio = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_128_cbc(),
                                       reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr);
  pair.encrypted_pem = BioText(bio);
  EVP_PKEY_free(key);
  return pair;
}

const KeyPair& Keys() {
  static const KeyPair keys = NewKeyPair();
  return keys;
}
const KeyPair& OtherKeys() {
  static const KeyPair keys = NewKeyPair();
  return keys;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OperationSignatureTest, PlainTextIsNineAsciiCharacters) {
  ASSERT_EQ(kOperationPlainText.size(), 9u);
  for (char c : kOperationPlainText) EXPECT_TRUE(c > ' ' && c < 0x7f) << c;
}

TEST(OperationSignatureTest, TheDevelopmentKeyPairSignsAndVerifies) {
  // The committed pair, with its "development only" lines in front of the PEM blocks.
  const std::string private_pem = ReadFile("configs/operation-dev.pem");
  const std::string public_pem = ReadFile("configs/operation-dev.pub.pem");
  ASSERT_NE(private_pem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  auto signature = SignOperationText(private_pem, kOperationPlainText);
  ASSERT_TRUE(signature) << signature.error().Text();
  EXPECT_EQ(signature->size(), 256u);  // a 2048-bit key
  auto verified = VerifyOperationSignature(public_pem, kOperationPlainText, *signature);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_TRUE(*verified);
}

TEST(OperationSignatureTest, VerifiesOnlyTheSignedTextUnderTheMatchingKey) {
  auto signature = SignOperationText(Keys().private_pem, kOperationPlainText);
  ASSERT_TRUE(signature) << signature.error().Text();
  // PKCS#1 v1.5 is deterministic: every request carries the same signature.
  EXPECT_EQ(SignOperationText(Keys().private_pem, kOperationPlainText).value_or(""), *signature);
  // The same key read from PKCS#8 signs alike.
  EXPECT_EQ(SignOperationText(Keys().pkcs8_pem, kOperationPlainText).value_or(""), *signature);

  std::string flipped = *signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  struct Case {
    const char* name;
    std::string public_pem;
    std::string text;
    std::string signature;
    bool valid;
  };
  const Case cases[] = {
      {"the signed text", Keys().public_pem, std::string(kOperationPlainText), *signature, true},
      {"another key's public half", OtherKeys().public_pem, std::string(kOperationPlainText),
       *signature, false},
      {"tampered text", Keys().public_pem, "zolvexopx", *signature, false},
      {"one bit of the signature flipped", Keys().public_pem, std::string(kOperationPlainText),
       flipped, false},
      {"signature cut short", Keys().public_pem, std::string(kOperationPlainText),
       signature->substr(0, 255), false},
      {"empty signature", Keys().public_pem, std::string(kOperationPlainText), "", false},
  };
  for (const auto& c : cases) {
    auto verified = VerifyOperationSignature(c.public_pem, c.text, c.signature);
    ASSERT_TRUE(verified) << c.name << ": " << verified.error().Text();
    EXPECT_EQ(*verified, c.valid) << c.name;
  }
}

TEST(OperationSignatureTest, UnusableKeysAreErrorsNamingTheKey) {
  struct Case {
    const char* name;
    std::string pem;
  };
  const Case private_cases[] = {
      {"empty", ""},
      {"blank", " \n"},
      {"not PEM", "not a key"},
      {"a public key", Keys().public_pem},
      {"encrypted", Keys().encrypted_pem},
      {"damaged body", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
  };
  for (const auto& c : private_cases) {
    auto signature = SignOperationText(c.pem, kOperationPlainText);
    ASSERT_FALSE(signature) << c.name;
    EXPECT_NE(signature.error().Text().find("private key"), std::string::npos)
        << c.name << ": " << signature.error().Text();
  }
  const Case public_cases[] = {
      {"empty", ""},
      {"not PEM", "-----BEGIN PUBLIC KEY-----\nnope\n-----END PUBLIC KEY-----\n"},
  };
  for (const auto& c : public_cases) {
    auto verified = VerifyOperationSignature(c.pem, kOperationPlainText, "x");
    ASSERT_FALSE(verified) << c.name;
    EXPECT_NE(verified.error().Text().find("public key"), std::string::npos)
        << c.name << ": " << verified.error().Text();
  }
}

TEST(OperationSignatureTest, PercentEncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  const Case cases[] = {
      {"zolvexops", "zolvexops"},
      {"A-Z_a.z~09", "A-Z_a.z~09"},
      {"+/= &%", "%2B%2F%3D%20%26%25"},  // '+' must not arrive as a blank
      {std::string("\x00\x7f\x80\xff", 4), "%00%7F%80%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncodeQueryValue(c.bytes), c.encoded) << c.encoded;
}

TEST(OperationSignatureTest, SignedQueryCarriesTheTextAndTheEncodedSignature) {
  auto signature = SignOperationText(Keys().private_pem, kOperationPlainText);
  ASSERT_TRUE(signature);
  auto query = SignedOperationQuery(Keys().private_pem);
  ASSERT_TRUE(query) << query.error().Text();
  EXPECT_EQ(*query, "plainText=zolvexops&signature=" + PercentEncodeQueryValue(*signature));
  EXPECT_FALSE(SignedOperationQuery("not a key"));
}

TEST(OperationSignatureTest, KeySettingIsPemTextOrAFilePath) {
  zolvex::testing::TempDir dir;
  const auto path = dir.Write("key.pem", Keys().private_pem).string();
  struct Case {
    const char* name;
    std::string setting;
    bool ok;
    std::string key;
  };
  const Case cases[] = {
      {"PEM text", Keys().private_pem, true, Keys().private_pem},
      {"PEM text after blanks", "\n  " + Keys().private_pem, true, "\n  " + Keys().private_pem},
      {"file path", path, true, Keys().private_pem},
      {"missing file", (dir.Path() / "none.pem").string(), false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    auto key = LoadOperationKey(c.setting);
    ASSERT_EQ(key.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*key, c.key) << c.name;
    }
  }
}

}  // namespace
}  // namespace zolvex::platform
