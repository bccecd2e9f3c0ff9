#pragma once

// The errors of work that ended because its Ctx did: plain errors with fixed texts, compared with
// Error::Is.

#include <optional>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex {

// "context deadline exceeded"
const Error& ErrDeadlineExceeded();
// "context canceled"
const Error& ErrCanceled();

// Why `ctx` is done: ErrCanceled when it was cancelled, else ErrDeadlineExceeded when its deadline
// has passed; nullopt while it is live.
std::optional<Error> CtxError(const Ctx& ctx);

}  // namespace zolvex
