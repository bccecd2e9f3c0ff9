#pragma once

// Failure recovery: an exception escaping a later middleware or the handler is logged at error
// level as "[panic]: <what>" with the field "stack", and the request is answered with
// ErrInternalServer() through `writer`. Headers set before the failure by outer middlewares are
// kept; whatever the failed part put into the response is dropped.

#include "http/handler.h"

namespace zolvex::http {

Middleware Recovery(ErrorWriter writer);

}  // namespace zolvex::http
