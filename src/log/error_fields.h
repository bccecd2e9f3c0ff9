#pragma once

// Log fields taken from an error value. (Inside zolvex::log, `Error` names the logging function;
// the error type is spelled zolvex::Error.)

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::log {

// `ctx` with the field "stack" set to the call stack captured in `error`, or in the nearest cause
// below it that has one. `ctx` itself when no stack was captured.
Ctx WithErrorStack(const Ctx& ctx, const zolvex::Error& error);

}  // namespace zolvex::log
