#pragma once

// Signing of the requests to the operations service, shared by the service (which signs) and the
// stand-in in tools/platform-sim (which checks).
//
// Every request carries two query parameters: "plainText" = kOperationPlainText and "signature" =
// the RSASSA-PKCS1-v1_5 signature of the SHA-512 digest of that text made with the service's RSA
// private key, the raw signature bytes percent-encoded. The operations service accepts a request
// only when "plainText" is this text and the signature verifies against the public half of the key.
//
// The functions are pure and thread-safe.

#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex::platform {

// The text every operations-service request signs and carries as "plainText": nine ASCII
// characters, the same in every request. Both sides must agree on it; never change it alone.
inline constexpr std::string_view kOperationPlainText = "zolvexops";

// Signs `text` (RSASSA-PKCS1-v1_5 over SHA-512) with the RSA private key `private_key_pem`, a PEM
// "RSA PRIVATE KEY" (PKCS#1; an unencrypted PKCS#8 "PRIVATE KEY" holding an RSA key is read too).
// Returns the raw signature bytes. An empty, unreadable, encrypted or non-RSA key is an error.
Result<std::string> SignOperationText(std::string_view private_key_pem, std::string_view text);

// Whether `signature` (raw bytes) is the signature of `text` under the RSA public key
// `public_key_pem` ("PUBLIC KEY" or "RSA PUBLIC KEY" PEM). A key that cannot be read is an error;
// a signature that does not match (tampered, made with another key, cut short) is false.
Result<bool> VerifyOperationSignature(std::string_view public_key_pem, std::string_view text,
                                      std::string_view signature);

// Percent-encoding of a query value: every byte except A-Z a-z 0-9 '-' '.' '_' '~' becomes %XX
// (upper-case hex), so raw signature bytes survive any query parser ('+' included).
std::string PercentEncodeQueryValue(std::string_view bytes);

// The query string of one operations-service request: "plainText=...&signature=...", signed with
// the private key.
Result<std::string> SignedOperationQuery(std::string_view private_key_pem);

// The private key named by the `Operation.PrivateKey` setting: the setting itself when it holds
// PEM text ("-----BEGIN ..."), else the contents of the file it names. An empty setting or an
// unreadable file is an error.
Result<std::string> LoadOperationKey(std::string_view setting);

}  // namespace zolvex::platform
