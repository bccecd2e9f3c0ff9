/*
 * Copies a request target while masking token values in its query, walking the parts between '&'
 * one by one so that empty parts and their order survive.
 */
#include "http/redact.h"

namespace zolvex::http {
namespace {

bool IsSecretParameter(std::string_view encoded_name) {
  // The name is compared decoded: "%74oken" reaches GetToken as "token" too.
  return EqualsIgnoreCase(PercentDecode(encoded_name, true), "token");
}

}  // namespace

std::string RedactedTarget(std::string_view target) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::size_t eq = part.find('=');
    // Without '=', `eq` is npos and the whole part is the name, so `?token` becomes
    // `?token=REDACTED`. The name is written back still encoded.
    if (IsSecretParameter(part.substr(0, eq))) {
      out += part.substr(0, eq);
      out += '=';
      out += kRedacted;
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace zolvex::http
