#pragma once

// What every HTTP request and unary gRPC call leaves behind: its metrics (count by route pattern or
// method and status, duration) and, unless switched off (App.Log.Access), one access-log line at
// info level. The line "access" carries the fields "kind" ("http" or "grpc"), "method", "route"
// (HTTP: the matched pattern), "status" (HTTP status or gRPC code name), "code" (the application
// code of an error answer, when there is one), "durationMs", "projectId" and "traceId".

#include <memory>

#include "grpc/call.h"
#include "http/handler.h"

namespace zolvex::host {

// The outermost HTTP middleware: it sees the answer every later one wrote.
http::Middleware HttpObserve(bool access_log);

// The outermost unary middleware: the call's final status as the caller receives it.
std::shared_ptr<grpcsrv::UnaryMiddleware> GrpcObserve(bool access_log);

}  // namespace zolvex::host
