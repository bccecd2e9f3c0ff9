#pragma once

// Serving a unary method through the chain with the gRPC callback API, and reading call metadata.
// Pulls in gRPC and Boost.Asio: for the .cc files that implement services.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <string>
#include <utility>

#include "common/ctx.h"
#include "common/error.h"
#include "grpc/call.h"
#include "grpc/chain.h"

namespace zolvex::grpcsrv {

// A unary method's business code: a coroutine on the Runtime that gets the call's Ctx (deadline,
// cancellation, log fields set by the chain), the call (method name, metadata as the middlewares
// left it) and the request, and returns the answer or an error.
template <class Req, class Resp>
using UnaryMethod =
    std::function<boost::asio::awaitable<Result<Resp>>(Ctx, const UnaryCall&, const Req&)>;

// The caller's metadata of a call (the keys as gRPC delivers them, lower case).
Metadata ClientMetadata(const grpc::ServerContextBase& context);

// Starts one call of `method` (full name) through the chain on the chain's Runtime and returns the
// reactor gRPC expects; the reactor finishes the call when the chain completes. `request` and
// `response` are gRPC's for the call.
grpc::ServerUnaryReactor* StartUnaryCall(const UnaryChain& chain,
                                         grpc::CallbackServerContext* context, std::string method,
                                         const google::protobuf::Message* request,
                                         google::protobuf::Message* response, UnaryNext handler);

namespace internal {

template <class Req, class Resp>
boost::asio::awaitable<Status> InvokeMethod(UnaryMethod<Req, Resp> method, Ctx ctx,
                                            UnaryCall& call) {
  Result<Resp> answer =
      co_await method(std::move(ctx), call, static_cast<const Req&>(*call.request));
  if (!answer) co_return Fail(std::move(answer.error()));
  *static_cast<Resp*>(call.response) = std::move(*answer);
  co_return Status();
}

}  // namespace internal

// StartUnaryCall for a typed method.
template <class Req, class Resp>
grpc::ServerUnaryReactor* StartUnary(const UnaryChain& chain, grpc::CallbackServerContext* context,
                                     std::string method, const Req* request, Resp* response,
                                     UnaryMethod<Req, Resp> handler) {
  UnaryNext next = [handler = std::move(handler)](Ctx ctx, UnaryCall& call) {
    return internal::InvokeMethod<Req, Resp>(handler, std::move(ctx), call);
  };
  return StartUnaryCall(chain, context, std::move(method), request, response, std::move(next));
}

}  // namespace zolvex::grpcsrv
