/*
 * Walks an error's cause chain from the outside in and stops at the first non-empty stack.
 */
#include "log/error_fields.h"

#include <string>

namespace zolvex::log {

Ctx WithErrorStack(const Ctx& ctx, const zolvex::Error& error) {
  for (const zolvex::Error* e = &error; e != nullptr; e = e->Cause()) {
    std::string stack = e->Stack();
    if (!stack.empty()) return ctx.With("stack", std::move(stack));
  }
  return ctx;
}

}  // namespace zolvex::log
