#pragma once

// Wrapped values of the settings tree, resolved after the sources are merged and before the record
// is decoded. Every text value at any depth (maps, lists, lists of maps) is examined:
//
//   ENC(<base64>)  replaced by the standard Base64 decoding of <base64>, read leniently: the bytes
//                  decoded before the first invalid character are kept, nothing is reported
//   AES(<base64>)  replaced by the AES-256-CBC decryption of the Base64 text; the key is the 32
//   bytes
//                  of the environment variable ZOLVEX_CONFIG_KEY, the IV its first 16 bytes; the
//                  PKCS#7 padding must be intact ("加密字符串错误！" otherwise). A value that
//                  cannot be decrypted fails with "解析密码错误,<cause>".
//
// Anything else, including a wrapper without its closing ")", is left as it is.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex::config {

// The environment variable holding the 32-byte key of AES(...) values. It is never read as a
// configuration key.
inline constexpr std::string_view kKeyVariable = "ZOLVEX_CONFIG_KEY";

// "加密字符串错误！", code 100050041: the decrypted value is empty or its padding is broken (which
// is what a wrong key gives).
const Error& ErrBadEncryptedValue();

std::string EncodeBase64(std::string_view bytes);
// Standard alphabet with "=" padding; line breaks are skipped. Decoding stops at the first invalid
// character and returns what was decoded before it (whole 4-character groups).
std::string DecodeBase64Lenient(std::string_view text);
// The same, but any invalid input is an error naming the offending position.
Result<std::string> DecodeBase64(std::string_view text);

// The plaintext of the Base64 text of an AES(...) value (without the wrapper).
Result<std::string> DecryptValue(std::string_view base64, std::string_view key);
// The AES(...) form of `plaintext` under `key` (32 bytes): what an operator writes into a file.
Result<std::string> EncryptValue(std::string_view plaintext, std::string_view key);

// Resolves the wrapped values of `tree` in place. `key` is the AES key, nullopt when none is set;
// it is needed only when an AES(...) value is present. On failure the tree may be partly resolved.
Status ResolveValues(nlohmann::json& tree, std::optional<std::string_view> key);

}  // namespace zolvex::config
