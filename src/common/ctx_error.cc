/*
 * Supplies the two fixed context errors and picks between them.
 */
#include "common/ctx_error.h"

namespace zolvex {

const Error& ErrDeadlineExceeded() {
  static const Error kError("context deadline exceeded");
  return kError;
}

const Error& ErrCanceled() {
  static const Error kError("context canceled");
  return kError;
}

std::optional<Error> CtxError(const Ctx& ctx) {
  // Asked first because Done() is also true for a cancelled context.
  if (ctx.Cancelled()) return ErrCanceled();
  if (ctx.Done()) return ErrDeadlineExceeded();
  return std::nullopt;
}

}  // namespace zolvex
