#pragma once

// Errors that end a call with a chosen gRPC status code. Any other error that ends a call is
// answered with UNKNOWN and the error's text.

#include <optional>
#include <string>

#include "common/error.h"

namespace zolvex::grpcsrv {

// A plain error whose text is `text` and which ends the call with `code` (a grpc::StatusCode
// value).
Error StatusError(int code, std::string text);
// The code given to StatusError; nullopt for any other error.
std::optional<int> StatusCodeOf(const Error& error);

}  // namespace zolvex::grpcsrv
