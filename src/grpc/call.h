#pragma once

// The unary call as the middleware chain sees it, the middleware contract and the skip rules.
//
// A unary call runs as one coroutine on the Runtime's io_context: the chain's middlewares,
// outermost first, then the method's handler. Each middleware receives the call's Ctx and the call,
// and calls `next` (at most once) to run the rest of the chain; what it returns is what the outer
// middleware sees. A middleware may hand a derived Ctx to `next` (more log fields, a shorter
// deadline) and may change the call's metadata before calling `next`; the handler sees those
// changes.
//
// An error that leaves the whole chain becomes the call's gRPC status: the code given with
// StatusError(), else UNKNOWN, with the error's text as the status message.
//
// This header pulls in Boost.Asio; include it from .cc files and module-internal headers only.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "grpc/metadata.h"
#include "grpc/status_error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zolvex::grpcsrv {

struct UnaryCall {
  // The full method name, "/driver.DriverService/Event".
  std::string method;
  // The caller's metadata. Every call that arrives over the wire has it (possibly empty); nullopt
  // stands for a call without metadata at all.
  std::optional<Metadata> metadata;
  // The request and the answer, owned by gRPC for the duration of the call. The handler fills
  // `response`; a middleware may replace what is in it.
  const google::protobuf::Message* request = nullptr;
  google::protobuf::Message* response = nullptr;
  // The call's trace id once ServerTracing has chosen it (for the access log of outer layers).
  std::string trace_id;
};

using UnaryNext = std::function<boost::asio::awaitable<Status>(Ctx, UnaryCall&)>;

class UnaryMiddleware {
 public:
  virtual ~UnaryMiddleware() = default;
  // Runs on a Runtime thread; must not block (await instead). May be called for many calls at once.
  virtual boost::asio::awaitable<Status> Handle(Ctx ctx, UnaryCall& call,
                                                const UnaryNext& next) = 0;
};

// True when the middleware it guards is to be skipped for the call with this full method name.
using Skipper = std::function<bool(std::string_view method)>;

// Skips when the full method name begins with one of `prefixes`.
Skipper AllowOperationSkipper(std::vector<std::string> prefixes);

// `middleware` guarded by `skippers`: a call that any skipper matches goes straight to `next`.
std::shared_ptr<UnaryMiddleware> Skippable(std::shared_ptr<UnaryMiddleware> middleware,
                                           std::vector<Skipper> skippers);

}  // namespace zolvex::grpcsrv
