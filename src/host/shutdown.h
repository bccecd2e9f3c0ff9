#pragma once

// The order in which the service stops serving, so that no handler outlives what it uses:
//   1. cancel the root Ctx: every request, call and background coroutine derived from it sees its
//      Ctx end, and handlers waiting on it (a driver's answer, a lock, a remote call) answer with
//      its error;
//   2. stop the HTTP server: it waits, bounded, until every session's handler has returned;
//   3. stop the gRPC server: it waits until every call has finished (streams are cancelled after
//      its grace period).
// Only then may the caller destroy the routers, the gRPC service and the business objects.
//
// Blocks: call it from a thread that is not a Runtime thread, with the Runtime still running.

#include <chrono>

#include "common/ctx.h"

namespace zolvex::http {
class Server;
}  // namespace zolvex::http

namespace zolvex::grpcsrv {
class Server;
}  // namespace zolvex::grpcsrv

namespace zolvex::host {

struct Serving {
  CancelHandle root;                // cancels the service's root Ctx
  http::Server* http = nullptr;     // may be null
  grpcsrv::Server* grpc = nullptr;  // may be null
  std::chrono::milliseconds http_grace{5000};
};

void StopServing(const Serving& serving);

}  // namespace zolvex::host
