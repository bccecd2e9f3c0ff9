/*
 * Turns a driver's result bytes into a GrpcResult and back. Decoding checks the keys one by one
 * and stops at the first of a wrong type; unknown keys are ignored.
 */
#include "link/envelope.h"

#include <cmath>

#include "common/json.h"

namespace zolvex::link {

Result<GrpcResult> DecodeEnvelope(std::string_view bytes) {
  auto parsed = ParseJson(bytes, JsonNumbers::kDoubles);
  if (!parsed) return Fail(parsed.error());
  nlohmann::json& value = *parsed;
  GrpcResult out;
  if (value.is_null()) return out;
  if (!value.is_object()) {
    return Fail(Errorf("cannot decode a JSON {} as the result envelope", value.type_name()));
  }
  if (auto it = value.find("code"); it != value.end() && !it->is_null()) {
    // NAN stands for any non-number, so the one check below rejects wrong types and bad values
    // alike: 200.0 passes, 200.5 and "200" fail. The range test must come before the cast, which
    // is undefined for a double outside int.
    double code = it->is_number() ? it->get<double>() : NAN;
    if (!std::isfinite(code) || std::trunc(code) != code || std::fabs(code) > 2147483647.0) {
      return Fail(Errorf("cannot decode \"code\" of the result envelope from {}", it->dump()));
    }
    out.code = static_cast<int>(code);
  }
  if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Errorf("cannot decode \"error\" of the result envelope from {}", it->dump()));
    }
    out.error = it->get<std::string>();
  }
  // "result" may be of any type, so it is moved out unchecked.
  if (auto it = value.find("result"); it != value.end()) out.result = std::move(*it);
  return out;
}

std::string EncodeEnvelope(int code, std::string_view error, const nlohmann::json& result) {
  nlohmann::json envelope = {{"code", code}, {"error", error}, {"result", result}};
  auto text = EncodeJson(envelope);
  // The fallback is itself a valid envelope, so the receiver reads a failure with code 500 instead
  // of broken text.
  return text ? std::move(*text) : R"({"code":500,"error":"result cannot be encoded"})";
}

}  // namespace zolvex::link
