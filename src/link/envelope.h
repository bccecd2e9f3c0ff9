#pragma once

// The result envelope drivers put into the byte field of every result: {"code", "error",
// "result"}; "code" 200 is success, any other value a failure described by "error".

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex::link {

struct GrpcResult {
  int code = 0;
  std::string error;
  nlohmann::json result;  // null when absent; numbers are doubles
};

// Decodes `bytes`. Missing keys keep their zero values; JSON null decodes to the zero envelope.
// Fails when the text is not JSON, is not an object, or a key has the wrong type ("code" not an
// integral number, "error" not a text).
Result<GrpcResult> DecodeEnvelope(std::string_view bytes);

// The envelope as JSON text (what a driver sends).
std::string EncodeEnvelope(int code, std::string_view error, const nlohmann::json& result);

}  // namespace zolvex::link
