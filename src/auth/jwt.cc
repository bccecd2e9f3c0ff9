/*
 * Turns claims into signed token text and back. SignToken writes a header and the claims as JSON,
 * encodes both in base64url and appends an HMAC over that text. ParseToken works in a fixed order:
 * it splits the text, checks the algorithm, then the signature, and only after a match reads the
 * claims and compares their times. The functions share no mutable state: method, key and current
 * time come in as arguments, and failures come back as Result errors.
 */
#include "auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace zolvex::auth {

namespace {

const EVP_MD* Digest(SigningMethod method) {
  switch (method) {
    case SigningMethod::kHS256:
      return EVP_sha256();
    case SigningMethod::kHS384:
      return EVP_sha384();
    case SigningMethod::kHS512:
      return EVP_sha512();
  }
  // Reached only by a value outside the enum. AlgName falls back to HS512 too, so the header and
  // the digest agree even then.
  return EVP_sha512();
}

// Returns the raw MAC bytes, not text: 32, 48 or 64 of them depending on the method. The buffer
// has room for the largest digest OpenSSL knows, and `size` tells how much of it was filled.
Result<std::string> Hmac(SigningMethod method, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC wants a non-null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const void* key_data =
      key.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(key.data());
  if (HMAC(Digest(method), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &size) == nullptr) {
    return Fail(Error("HMAC signing failed"));
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

// Keeps "=", "+", "/" and white space out before OpenSSL sees the text. Its decoder works on the
// standard alphabet and skips some white space, so it would accept other spellings of the same
// bytes.
bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A missing or null claim leaves `out` as it is, so the default in Claims stands; a value of
// another type is an error.
Status ReadText(const nlohmann::json& payload, const char* name, std::string& out) {
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("token claim \"{}\" is not a text", name));
  out = it->get<std::string>();
  return {};
}

Status ReadTime(const nlohmann::json& payload, const char* name, std::int64_t& out) {
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return {};
  // The JSON parser stores integers from 0 up as unsigned and negative ones as signed, so this
  // branch takes the negative ones and the next the usual times.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return {};
  }
  // A value above INT64_MAX would turn negative in the cast, so it is refused, as are fractions
  // such as 2000.5.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return {};
  }
  return Fail(Errorf("token claim \"{}\" is not an integer", name));
}

}  // namespace

std::string_view AlgName(SigningMethod method) {
  switch (method) {
    case SigningMethod::kHS256:
      return "HS256";
    case SigningMethod::kHS384:
      return "HS384";
    case SigningMethod::kHS512:
      return "HS512";
  }
  return "HS512";
}

SigningMethod SigningMethodFromSetting(std::string_view setting) {
  if (setting == "HS256") return SigningMethod::kHS256;
  if (setting == "HS384") return SigningMethod::kHS384;
  return SigningMethod::kHS512;
}

// Unlike SigningMethodFromSetting this has no fallback: "RS256" gives nullopt here but HS512
// there. ParseToken needs the difference to recognise a token that is not signed with HMAC.
std::optional<SigningMethod> HmacMethodOf(std::string_view alg) {
  if (alg == "HS256") return SigningMethod::kHS256;
  if (alg == "HS384") return SigningMethod::kHS384;
  if (alg == "HS512") return SigningMethod::kHS512;
  return std::nullopt;
}

std::string Base64UrlEncode(std::string_view data) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // at the end: 4 bytes need 8 + 1. The returned count leaves the NUL out, so the resize below
  // drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  auto invalid = [] { return Fail(Error("illegal base64url data")); };
  // Four characters carry three bytes. A single character left over holds 6 bits, too few for a
  // byte, so lengths such as 1 or 5 cannot occur.
  if (text.size() % 4 == 1) return invalid();
  std::string padded;
  padded.reserve(text.size() + 3);
  for (char c : text) {
    if (!IsBase64UrlChar(c)) return invalid();
    padded += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // A remainder of 2 needs two "=", a remainder of 3 needs one; the outer modulo turns 4 into 0
  // for a length that is already whole.
  size_t padding = (4 - text.size() % 4) % 4;
  padded.append(padding, '=');
  std::string out(padded.size() / 4 * 3, '\0');
  // For "Zg" the decoder gets "Zg==" and reports 3 bytes; taking off the 2 for the padding leaves
  // the single byte "f".
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (written < 0) return invalid();
  // EVP_DecodeBlock counts the bytes the padding stands for.
  out.resize(static_cast<size_t>(written) - padding);
  // The last character may carry low bits that no byte uses; another spelling of the same bytes
  // is refused.
  if (Base64UrlEncode(out) != text) return invalid();
  return out;
}

// The ordered JSON type keeps the order of insertion, so the order of these statements is the
// order in the signed text. Moving one changes the token text for the same claims.
Result<std::string> EncodeClaims(const Claims& claims) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  if (!claims.audience.empty()) payload["aud"] = claims.audience;
  if (claims.expires_at != 0) payload["exp"] = claims.expires_at;
  if (!claims.id.empty()) payload["jti"] = claims.id;
  if (claims.issued_at != 0) payload["iat"] = claims.issued_at;
  if (!claims.issuer.empty()) payload["iss"] = claims.issuer;
  if (claims.not_before != 0) payload["nbf"] = claims.not_before;
  if (!claims.subject.empty()) payload["sub"] = claims.subject;
  payload["projectId"] = claims.project_id;
  payload["custom"] = nlohmann::ordered_json{{"tokenType", claims.custom.token_type}};
  return EncodeJson(payload);
}

Result<Claims> DecodeClaims(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed || !parsed->is_object()) return Fail(Error("token claims are not a JSON object"));
  const nlohmann::json& payload = *parsed;
  Claims claims;
  // The reads all run while the list is built, before the first check; the loop then reports the
  // first failure in list order.
  for (auto status :
       {ReadText(payload, "aud", claims.audience), ReadTime(payload, "exp", claims.expires_at),
        ReadText(payload, "jti", claims.id), ReadTime(payload, "iat", claims.issued_at),
        ReadText(payload, "iss", claims.issuer), ReadTime(payload, "nbf", claims.not_before),
        ReadText(payload, "sub", claims.subject),
        ReadText(payload, "projectId", claims.project_id)}) {
    if (!status) return Fail(std::move(status.error()));
  }
  // A missing or null "custom" leaves the kind empty. Claims with names not read here are ignored.
  if (auto custom = payload.find("custom"); custom != payload.end() && !custom->is_null()) {
    if (!custom->is_object()) return Fail(Error("token claim \"custom\" is not an object"));
    if (auto read = ReadText(*custom, "tokenType", claims.custom.token_type); !read) {
      return Fail(std::move(read.error()));
    }
  }
  return claims;
}

Result<std::string> SignToken(const Claims& claims, SigningMethod method, std::string_view key) {
  // The header is a map: its keys are written sorted.
  nlohmann::json header = {{"typ", "JWT"}, {"alg", std::string(AlgName(method))}};
  auto header_text = EncodeJson(header);
  if (!header_text) return Fail(std::move(header_text.error()));
  auto payload_text = EncodeClaims(claims);
  if (!payload_text) return Fail(std::move(payload_text.error()));
  // The MAC covers the encoded text including the dot, not the JSON, so a verifier can check the
  // bytes it received without rebuilding them.
  std::string signing_input = Base64UrlEncode(*header_text) + "." + Base64UrlEncode(*payload_text);
  auto signature = Hmac(method, key, signing_input);
  if (!signature) return Fail(std::move(signature.error()));
  return signing_input + "." + Base64UrlEncode(*signature);
}

Result<Claims> ParseToken(std::string_view token, SigningMethod method, std::string_view key,
                          std::int64_t now) {
  // Exactly two dots are required. Without a first dot `second` is npos as well, so one test below
  // covers both; "a.b" stops there.
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail(Error("token contains an invalid number of segments"));
  }
  auto header_part = token.substr(0, first);
  auto payload_part = token.substr(first + 1, second - first - 1);
  auto signature_part = token.substr(second + 1);

  auto header_text = Base64UrlDecode(header_part);
  if (!header_text) return Fail(Error("token header: " + header_text.error().Text()));
  auto header = ParseJson(*header_text);
  if (!header || !header->is_object()) return Fail(Error("token header is not a JSON object"));
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return Fail(Error("token header names no signing method"));
  }
  const std::string alg_name = alg->get<std::string>();
  // An algorithm outside HMAC gives the invalid-token error; an HMAC method other than the
  // configured one is named in a plain error by the next check.
  if (!HmacMethodOf(alg_name)) return Fail(ErrInvalidToken());
  if (alg_name != AlgName(method)) {
    return Fail(Errorf("signing method {} is invalid", alg_name));
  }

  auto signature = Base64UrlDecode(signature_part);
  if (!signature) return Fail(Error("token signature: " + signature.error().Text()));
  auto expected = Hmac(method, key, token.substr(0, second));
  if (!expected) return Fail(std::move(expected.error()));
  // The sizes must agree first, because the comparison reads expected->size() bytes from both
  // sides; an empty signature stops here. CRYPTO_memcmp takes the same time wherever the bytes
  // differ, so timing does not show how much of a guess was right.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return Fail(Error("signature is invalid"));
  }

  auto payload_text = Base64UrlDecode(payload_part);
  if (!payload_text) return Fail(Error("token claims: " + payload_text.error().Text()));
  auto claims = DecodeClaims(*payload_text);
  if (!claims) return claims;
  // A token without expiry would stay valid for ever.
  if (claims->expires_at == 0) return Fail(Error("token has no expiry"));
  // The strict comparison keeps the token valid through the whole second of "exp", so a revocation
  // entry has to last until that second ends.
  if (now > claims->expires_at) return Fail(Error("token is expired"));
  // 0 stands for an absent claim, which is not checked; the same holds for "nbf" below.
  if (claims->issued_at != 0 && now < claims->issued_at) {
    return Fail(Error("token used before issued"));
  }
  if (claims->not_before != 0 && now < claims->not_before) {
    return Fail(Error("token is not valid yet"));
  }
  return claims;
}

}  // namespace zolvex::auth
