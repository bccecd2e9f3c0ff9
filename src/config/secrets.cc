/*
 * Walks a JSON tree and replaces text values wrapped in ENC(...) or AES(...) with their plain
 * form, in place. ResolveValues hands the tree to the recursive Resolve, which passes each string
 * it reaches to ResolveText; that decodes ENC text leniently and sends AES text through
 * DecryptValue. Both Base64 readers share DecodeGroups and differ only in whether they look at the
 * recorded error position. EncryptValue runs the AES path the other way: pad, encrypt, encode,
 * wrap. The key arrives as an argument; the environment is not read here.
 */
#include "config/secrets.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace zolvex::config {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, built at compile time: 'A' gives 0, 'Y' gives 24. Bytes outside the
// alphabet, "=" and line breaks included, must give -1 rather than 0, because 0 already means 'A'.
constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}
constexpr auto kDecodeTable = MakeDecodeTable();

struct Decoded {
  std::string bytes;
  std::optional<std::size_t> bad_at;  // position of the first invalid input, if any
};

// Decodes group by group; a group is written only when complete (four characters, or two or three
// followed by the padding), so that an error keeps exactly the groups before it.
Decoded DecodeGroups(std::string_view text) {
  Decoded out;
  std::size_t i = 0;
  // Moves the shared index `i`. It runs before each character, between the two "=" and after the
  // padding, so a line break may fall anywhere, even inside a group.
  auto skip_breaks = [&] {
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
  };
  while (true) {
    int quad[4] = {0, 0, 0, 0};
    std::size_t have = 0;
    std::size_t padded_at = std::string_view::npos;
    while (have < 4) {
      skip_breaks();
      if (i == text.size()) break;
      int v = kDecodeTable[static_cast<unsigned char>(text[i])];
      if (v < 0) {
        // Padding is accepted only after two characters: a single one carries 6 bits, too few for
        // a byte.
        if (text[i] != '=' || have < 2) {
          out.bad_at = i;
          return out;
        }
        padded_at = i;
        break;
      }
      quad[have++] = v;
      ++i;
    }
    if (have == 0 && padded_at == std::string_view::npos) return out;  // clean end
    if (padded_at == std::string_view::npos && have < 4) {
      out.bad_at = i;  // a group cut short without padding
      return out;
    }
    if (padded_at != std::string_view::npos) {
      // "xx==" or "xxx=": consume the padding, then nothing but line breaks may follow.
      ++i;
      if (have == 2) {
        skip_breaks();
        // "YQ=" ends here with bad_at 3 and no bytes, because the group has not been written yet.
        if (i == text.size() || text[i] != '=') {
          out.bad_at = i;
          return out;
        }
        ++i;
      }
    }
    // Four 6-bit values make 24 bits: "YWJj" is 24, 22, 9, 35, which gives 0x616263, "abc".
    // Positions not filled in a padded group are still 0, and their bytes are not written.
    std::uint32_t bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out.bytes.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (have >= 3) out.bytes.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (have == 4) out.bytes.push_back(static_cast<char>(bits & 0xff));
    if (padded_at != std::string_view::npos) {
      skip_breaks();
      // The padded group is already stored, so "YQ==YWJj" keeps "a" and reports position 4.
      if (i != text.size()) out.bad_at = i;
      return out;
    }
  }
}

std::string OpenSSLError(std::string_view what) {
  // Takes the oldest queued error and drops the rest; leftovers would otherwise turn up in the
  // message of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return fmt::format("{}: {}", what, buffer);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CBC without the cipher's own padding: the caller adds or checks PKCS#7 itself, so that a
// broken padding gets this service's error rather than the library's.
Result<std::string> RunCipher(std::string_view input, std::string_view key, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(Error(OpenSSLError("cannot create the cipher")));
  // OpenSSL gets a bare pointer and reads 32 key bytes and 16 IV bytes from it without knowing the
  // length, so callers must run CheckKey first, as DecryptValue and EncryptValue do.
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  // The IV is the first block of the key: the format values are exchanged in.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_bytes, key_bytes,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail(Error(OpenSSLError("cannot set up AES-256-CBC")));
  }
  // OpenSSL may write up to one block more than the input length, hence the spare block; the
  // resize below cuts the result to the bytes really produced.
  std::string out(input.size() + kBlockSize, '\0');
  int written = 0;
  int last = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), out_bytes, &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out_bytes + written, &last) != 1) {
    return Fail(Error(OpenSSLError("AES-256-CBC failed")));
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

Status CheckKey(std::string_view key) {
  if (key.size() != kKeySize) {
    return Fail(Errorf("{} must be {} bytes long, it has {}", kKeyVariable, kKeySize, key.size()));
  }
  return {};
}

bool Wrapped(std::string_view text, std::string_view open) {
  return text.size() > open.size() && text.starts_with(open) && text.ends_with(')');
}

// Call only after Wrapped returned true, otherwise the length could wrap below zero. "ENC()" gives
// size 5 - 4 - 1 = 0, an empty view.
std::string_view Inner(std::string_view text, std::string_view open) {
  return text.substr(open.size(), text.size() - open.size() - 1);
}

Status ResolveText(std::string& text, std::optional<std::string_view> key) {
  if (Wrapped(text, "ENC(")) {
    // The view points into `text`, which is fine because the decoded string is complete before it
    // is assigned. The result is not examined again: an ENC value that decodes to "AES(...)" stays
    // that way.
    text = DecodeBase64Lenient(Inner(text, "ENC("));
    return {};
  }
  if (!Wrapped(text, "AES(")) return {};
  // Adds the common prefix but keeps the cause wrapped, so callers can still test for
  // ErrBadEncryptedValue with Is.
  auto fail = [](const Error& cause) {
    return Fail(WrapText(cause, fmt::format("解析密码错误,{}", cause.Text())));
  };
  if (!key) {
    return fail(
        Errorf("{} is not set: AES(...) values need the 32-byte configuration key", kKeyVariable));
  }
  auto plain = DecryptValue(Inner(text, "AES("), *key);
  if (!plain) return fail(plain.error());
  text = std::move(*plain);
  return {};
}

Status Resolve(nlohmann::json& node, std::optional<std::string_view> key) {
  if (node.is_string()) return ResolveText(node.get_ref<std::string&>(), key);
  if (node.is_object() || node.is_array()) {
    // Iterating over an object visits its values, so member names that look wrapped stay
    // untouched. The first failure stops the walk, with earlier siblings already replaced.
    for (auto& child : node) {
      if (auto status = Resolve(child, key); !status) return status;
    }
  }
  return {};
}

}  // namespace

const Error& ErrBadEncryptedValue() {
  static const Error kError = FailWithCode(100050041, "加密字符串错误！");
  return kError;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Three bytes become four characters. A lone "a" gives bits 0x610000, so indexes 24 and 16 and
  // then two "=": "YQ==".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) bits |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(bits >> 18) & 63]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(bits >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[bits & 63] : '=');
  }
  return out;
}

std::string DecodeBase64Lenient(std::string_view text) { return DecodeGroups(text).bytes; }

Result<std::string> DecodeBase64(std::string_view text) {
  Decoded decoded = DecodeGroups(text);
  if (decoded.bad_at) {
    return Fail(Errorf("invalid Base64 at byte {}", *decoded.bad_at));
  }
  return std::move(decoded.bytes);
}

Result<std::string> DecryptValue(std::string_view base64, std::string_view key) {
  if (auto status = CheckKey(key); !status) return Fail(status.error());
  auto cipher = DecodeBase64(base64);
  if (!cipher) return cipher;
  // With padding switched off, the cipher would refuse a partial block anyway; checking first
  // gives a message with the actual length.
  if (cipher->size() % kBlockSize != 0) {
    return Fail(Errorf("the ciphertext is {} bytes long, not a multiple of the {}-byte block",
                       cipher->size(), kBlockSize));
  }
  auto plain = RunCipher(*cipher, key, /*encrypt=*/false);
  if (!plain) return plain;
  // An empty ciphertext passes the block check, as 0 % 16 is 0, and ends here. The test must
  // precede back(), which is undefined on an empty string.
  if (plain->empty()) return Fail(ErrBadEncryptedValue());
  // PKCS#7: the last byte counts the padding bytes (1 to 16), each of which holds that count.
  std::size_t pad = static_cast<unsigned char>(plain->back());
  if (pad == 0 || pad > kBlockSize || pad > plain->size()) return Fail(ErrBadEncryptedValue());
  // For "s3cret-pass" the last byte is 5, so positions 11 to 15 must all hold 5, and the resize
  // leaves 11 bytes.
  for (std::size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != pad) return Fail(ErrBadEncryptedValue());
  }
  plain->resize(plain->size() - pad);
  return plain;
}

Result<std::string> EncryptValue(std::string_view plaintext, std::string_view key) {
  if (auto status = CheckKey(key); !status) return Fail(status.error());
  std::string padded(plaintext);
  // Between 1 and 16, never 0: 11 bytes get 16 - 11 = 5, and 16 bytes get a whole extra block.
  // DecryptValue relies on there being padding to remove, even for an empty plaintext.
  std::size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  padded.append(pad, static_cast<char>(pad));
  auto cipher = RunCipher(padded, key, /*encrypt=*/true);
  if (!cipher) return cipher;
  return "AES(" + EncodeBase64(*cipher) + ")";
}

Status ResolveValues(nlohmann::json& tree, std::optional<std::string_view> key) {
  return Resolve(tree, key);
}

}  // namespace zolvex::config
