#pragma once

// UnaryChain: the middlewares every unary call of the server passes, outermost first:
//   1. the service's own middlewares (the token middleware), in the order given;
//   2. Recovery; 3. ServerTracing; 4. ProjectContext;
//   5. the rate limiter, when one is given;
//   6. ErrorTranslation, only when the locale directory exists;
// then the method's handler. Each call's Ctx is derived from the root Ctx of the parts (so the
// service's shutdown, which cancels the root first, ends the waits of calls in flight), is
// cancelled when the caller cancels, and ends at the caller's deadline or after the configured
// time limit, whichever comes first. Streams do not pass the chain.
//
// Immutable after Create; shared by every call. This header pulls in Boost.Asio.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "common/span.h"
#include "grpc/call.h"
#include "grpc/options.h"

namespace zolvex {
class Catalog;
}  // namespace zolvex

namespace zolvex::grpcsrv {

struct UnaryChainParts {
  // Outermost middlewares, in order (the token middleware, guarded with Skippable).
  std::vector<std::shared_ptr<UnaryMiddleware>> service_middlewares;
  // The rate limiter; null: no rate limiting.
  std::shared_ptr<UnaryMiddleware> rate_limiter;
  // Where the spans of the calls go; null: no spans (the trace fields are still logged).
  SpanSink* spans = nullptr;
  // Every call's Ctx is derived from it.
  Ctx root;
};

class UnaryChain {
 public:
  // Loads the message bundles of options.locale_dir when that directory exists (an unreadable
  // directory or a bundle whose file name is not a language tag is an error). The runtime must
  // outlive the chain; its io_context runs every call.
  static Result<std::unique_ptr<UnaryChain>> Create(Runtime& runtime,
                                                    const GrpcServerOptions& options,
                                                    UnaryChainParts parts);
  ~UnaryChain();

  // Runs the middlewares, then `handler`, for one call.
  boost::asio::awaitable<Status> Run(Ctx ctx, UnaryCall& call, const UnaryNext& handler) const;

  Runtime& runtime() const { return runtime_; }
  const Ctx& Root() const { return root_; }
  // The time limit of a unary call; nullopt without one.
  std::optional<std::chrono::seconds> Timeout() const { return timeout_; }
  // True when errors are translated into answers (the locale directory exists).
  bool Translates() const { return catalog_ != nullptr; }
  // The largest request of a unary call, in bytes; a larger one is refused (RESOURCE_EXHAUSTED)
  // before the chain runs.
  std::size_t RequestLimit() const { return request_limit_; }

 private:
  UnaryChain(Runtime& runtime, Ctx root, std::optional<std::chrono::seconds> timeout,
             std::unique_ptr<const Catalog> catalog,
             std::vector<std::shared_ptr<UnaryMiddleware>> middlewares);

  boost::asio::awaitable<Status> Step(std::size_t index, Ctx ctx, UnaryCall& call,
                                      const UnaryNext& handler) const;

  Runtime& runtime_;
  const Ctx root_;
  std::optional<std::chrono::seconds> timeout_;
  std::unique_ptr<const Catalog> catalog_;
  std::vector<std::shared_ptr<UnaryMiddleware>> middlewares_;
  std::size_t request_limit_ = 0;
};

}  // namespace zolvex::grpcsrv
