/*
 * Signs and checks texts for the operations service with RSA and SHA-512 through OpenSSL, and
 * builds the signed query string. LoadOperationKey turns the setting into PEM text, and
 * SignedOperationQuery signs the fixed plain text with such a key and percent-encodes both values.
 * Keys are decoded from PEM anew on each call, so no key is kept between calls.
 */
#include "platform/operation_signature.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace zolvex::platform {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of the last OpenSSL failure of this thread, and the queue emptied.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// An encrypted key must fail rather than have OpenSSL ask for a pass phrase on the terminal.
int RefusePassphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) { return 0; }

// Decodes an RSA key of the given selection from PEM text (any PEM structure that holds one).
Result<Pkey> DecodeRsaKey(std::string_view pem, int selection, std::string_view what,
                          std::string_view expected) {
  // Reports blank text as an empty key instead of letting it fail as a malformed one.
  if (pem.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(Errorf("operations-service {} key is empty", what));
  }
  EVP_PKEY* raw = nullptr;
  // The decoder stores the key through &raw when decoding succeeds, so `raw` has to outlive the
  // decoding call.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
  if (!decoder) return Fail(Errorf("operations-service {} key: {}", what, OpenSslReason()));
  OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), RefusePassphrase, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t size = pem.size();
  if (OSSL_DECODER_from_data(decoder.get(), &data, &size) != 1 || raw == nullptr) {
    // Empties the error queue, so that a later OpenSslReason on this thread does not report this
    // failure.
    ERR_clear_error();
    return Fail(Errorf("operations-service {} key is not {}", what, expected));
  }
  return Pkey(raw);
}

}  // namespace

// Returns the raw signature bytes, which may include zero bytes and need encoding before they go
// into text.
Result<std::string> SignOperationText(std::string_view private_key_pem, std::string_view text) {
  auto key = DecodeRsaKey(private_key_pem, OSSL_KEYMGMT_SELECT_KEYPAIR, "private",
                          "an unencrypted RSA private key in PEM form");
  if (!key) return Fail(key.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  // An RSA key signs with PKCS#1 v1.5 padding unless told otherwise.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, text.size()) != 1) {
    return Fail(Errorf("signing for the operations service: {}", OpenSslReason()));
  }
  // The call with a null buffer above only asked for the largest possible size; this buffer
  // receives the real signature.
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                     text.size()) != 1) {
    return Fail(Errorf("signing for the operations service: {}", OpenSslReason()));
  }
  // The second call has set `size` to the number of bytes written, which may be less than the size
  // first reported.
  signature.resize(size);
  return signature;
}

// Keeps two outcomes apart: an error means the key or the setup failed, while false means the
// check ran and the signature does not match the text.
Result<bool> VerifyOperationSignature(std::string_view public_key_pem, std::string_view text,
                                      std::string_view signature) {
  auto key =
      DecodeRsaKey(public_key_pem, EVP_PKEY_PUBLIC_KEY, "public", "an RSA public key in PEM form");
  if (!key) return Fail(key.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key->get()) != 1) {
    return Fail(Errorf("checking an operations-service signature: {}", OpenSslReason()));
  }
  const int verified = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Anything but 1 is a signature that does not hold (wrong length included), not a fault.
  ERR_clear_error();
  return verified == 1;
}

// Keeps the unreserved characters of URLs and writes each other byte as % and two upper-case hex
// digits. For example '+' is 0x2B: the high half gives 2 and the low half 11, so the output is
// %2B. A space becomes %20, not '+'.
std::string PercentEncodeQueryValue(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    // Plain char may be signed, in which case a byte from 0x80 up would be negative and b >> 4
    // would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

Result<std::string> SignedOperationQuery(std::string_view private_key_pem) {
  auto signature = SignOperationText(private_key_pem, kOperationPlainText);
  if (!signature) return Fail(signature.error());
  // The signature is arbitrary binary data, so without encoding, a byte such as '&' would end the
  // parameter early.
  return "plainText=" + PercentEncodeQueryValue(kOperationPlainText) +
         "&signature=" + PercentEncodeQueryValue(*signature);
}

Result<std::string> LoadOperationKey(std::string_view setting) {
  const auto start = setting.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) {
    return Fail(Error("the operations-service private key (Operation.PrivateKey) is not set"));
  }
  // Leading white space is skipped only to recognise the PEM header; the setting is returned
  // unchanged. Anything else is used as a file path exactly as written, white space included.
  if (setting.substr(start).starts_with("-----BEGIN")) return std::string(setting);
  const std::string path(setting);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("operations-service private key file {} cannot be read", path));
  std::ostringstream text;
  text << in.rdbuf();
  // The content is not checked here: an empty file gives an empty string, which DecodeRsaKey later
  // reports as an empty key.
  return text.str();
}

}  // namespace zolvex::platform
