/*
 * Builds errors with status 503 and finds the outermost one in a chain of causes.
 */
#include "common/unavailable.h"

namespace zolvex {

Error Unavailable(int code, std::string message, const Error& cause) {
  return WrapResponseWithFieldText(&cause, 503, {}, code, EmptyData(), std::move(message));
}

// The result may be `&error` itself, so it must not outlive `error`.
const Error* FindUnavailable(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->StatusCode() == 503) return e;
  }
  return nullptr;
}

}  // namespace zolvex
