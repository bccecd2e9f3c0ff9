/*
 * Takes a unary gRPC call from its arrival to its final status through a list of middlewares.
 * Create fixes the list and the limits; StartUnaryCall then derives the call's Ctx, refuses an
 * oversized request, and otherwise spawns Run on the runtime's executor. Run walks the list
 * through Step, which moves on one index at a time until it reaches the handler. The reactor is
 * the link back to gRPC: cancellation comes in through it, and the coroutine's completion ends the
 * call by calling Finish on it.
 */
#include "grpc/chain.h"

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <filesystem>

#include "common/catalog.h"
#include "grpc/middlewares.h"
#include "grpc/unary_impl.h"
#include "log/log.h"

namespace zolvex::grpcsrv {
namespace {

// Cancels the call's Ctx when the caller goes away; deletes itself when gRPC is done with the call.
class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryReactor(CancelHandle cancel) : cancel_(std::move(cancel)) {}

  // Ends the Ctx but not the call: the coroutine still has to complete and call Finish before gRPC
  // reaches OnDone.
  void OnCancel() override { cancel_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  CancelHandle cancel_;
};

// What a call keeps alive until its coroutine completes.
struct CallState {
  UnaryCall call;
  UnaryNext handler;
};

// An error that carries a gRPC code keeps it, for example NOT_FOUND; one without a code becomes
// UNKNOWN. The text is passed on in both cases.
grpc::Status ToGrpcStatus(const Error& error) {
  auto code =
      static_cast<grpc::StatusCode>(StatusCodeOf(error).value_or(grpc::StatusCode::UNKNOWN));
  return grpc::Status(code, error.Text());
}

std::pair<Ctx, CancelHandle> CallCtx(const Ctx& root, const grpc::CallbackServerContext& context,
                                     std::optional<std::chrono::seconds> limit) {
  auto [ctx, cancel] = root.WithCancel();
  auto deadline = context.deadline();
  // A caller that set no deadline shows up as time_point::max(), so no timeout is derived from it.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - std::chrono::system_clock::now();
    // A deadline that has already passed gives a negative remainder, which is raised to zero so
    // that the Ctx times out at once.
    ctx = ctx.WithTimeout(
        std::chrono::duration_cast<Ctx::Clock::duration>(std::max(left, decltype(left)::zero())));
  }
  if (limit) ctx = ctx.WithTimeout(*limit);
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace

Result<std::unique_ptr<UnaryChain>> UnaryChain::Create(Runtime& runtime,
                                                       const GrpcServerOptions& options,
                                                       UnaryChainParts parts) {
  std::unique_ptr<const Catalog> catalog;
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that cannot be examined
  // counts as absent.
  if (!options.locale_dir.empty() && std::filesystem::exists(options.locale_dir, ec)) {
    auto loaded = Catalog::Load(options.locale_dir);
    if (!loaded) return Fail(loaded.error());
    catalog = std::move(*loaded);
  }
  std::optional<std::chrono::seconds> timeout;
  if (options.timeout_s > 0) timeout = std::chrono::seconds(options.timeout_s);

  std::vector<std::shared_ptr<UnaryMiddleware>> middlewares = std::move(parts.service_middlewares);
  // Recovery comes after the service's middlewares, so an exception thrown by one of those is not
  // caught here; it surfaces as the failure in StartUnaryCall's completion handler.
  middlewares.push_back(Recovery());
  middlewares.push_back(ServerTracing(parts.spans));
  middlewares.push_back(ProjectContext());
  if (parts.rate_limiter) middlewares.push_back(std::move(parts.rate_limiter));
  Ctx root = std::move(parts.root);
  // The middleware is built from a reference to the catalog. Moving the unique_ptr into the chain
  // below leaves the object at its address, and the chain then owns both.
  if (catalog) middlewares.push_back(ErrorTranslation(*catalog));
  auto chain = std::unique_ptr<UnaryChain>(new UnaryChain(
      runtime, std::move(root), timeout, std::move(catalog), std::move(middlewares)));
  // Must be set before the chain is handed out: the initial value 0 would refuse every request
  // that is not empty.
  chain->request_limit_ = UnaryLimitBytes(options.unary_limit_mib);
  return chain;
}

UnaryChain::UnaryChain(Runtime& runtime, Ctx root, std::optional<std::chrono::seconds> timeout,
                       std::unique_ptr<const Catalog> catalog,
                       std::vector<std::shared_ptr<UnaryMiddleware>> middlewares)
    : runtime_(runtime),
      root_(std::move(root)),
      timeout_(timeout),
      catalog_(std::move(catalog)),
      middlewares_(std::move(middlewares)) {}

// Defined here because the header only declares Catalog, and destroying the unique_ptr needs the
// complete type.
UnaryChain::~UnaryChain() = default;

boost::asio::awaitable<Status> UnaryChain::Run(Ctx ctx, UnaryCall& call,
                                               const UnaryNext& handler) const {
  co_return co_await Step(0, std::move(ctx), call, handler);
}

boost::asio::awaitable<Status> UnaryChain::Step(std::size_t index, Ctx ctx, UnaryCall& call,
                                                const UnaryNext& handler) const {
  if (index == middlewares_.size()) co_return co_await handler(std::move(ctx), call);
  // The lambda refers to the caller's handler and lives in this coroutine's frame, so a middleware
  // may use next only until its Handle completes. One that returns without calling it ends the
  // call there.
  UnaryNext next = [this, index, &handler](Ctx inner, UnaryCall& inner_call) {
    return Step(index + 1, std::move(inner), inner_call, handler);
  };
  co_return co_await middlewares_[index]->Handle(std::move(ctx), call, next);
}

Metadata ClientMetadata(const grpc::ServerContextBase& context) {
  Metadata out;
  for (const auto& [key, value] : context.client_metadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

grpc::ServerUnaryReactor* StartUnaryCall(const UnaryChain& chain,
                                         grpc::CallbackServerContext* context, std::string method,
                                         const google::protobuf::Message* request,
                                         google::protobuf::Message* response, UnaryNext handler) {
  auto [ctx, cancel] = CallCtx(chain.Root(), *context, chain.Timeout());
  auto* reactor = new UnaryReactor(std::move(cancel));
  // Unary requests are far smaller than what a stream may carry, and some callers need no token:
  // a request over the unary limit is refused before any middleware sees it.
  if (std::size_t size = request->ByteSizeLong(); size > chain.RequestLimit()) {
    reactor->Finish(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                     fmt::format("request of {} bytes is larger than the limit of {} bytes", size,
                                 chain.RequestLimit())));
    return reactor;
  }
  // Run takes the call and the handler by reference, so they live in shared state that the
  // completion handler below also captures; the state thus outlasts the coroutine.
  auto state =
      std::make_shared<CallState>(CallState{.call = UnaryCall{.method = std::move(method),
                                                              .metadata = ClientMetadata(*context),
                                                              .request = request,
                                                              .response = response},
                                            .handler = std::move(handler)});
  boost::asio::co_spawn(
      chain.runtime().Executor(), chain.Run(ctx, state->call, state->handler),
      [reactor, state, ctx](std::exception_ptr failure, Status status) {
        // Recovery catches what the handlers throw; a failure here is one of the chain itself.
        if (failure) {
          log::Error(ctx, "[panic]: unary chain of {} failed", state->call.method);
          reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, ErrInternalServer().Message()));
          return;
        }
        reactor->Finish(status ? grpc::Status::OK : ToGrpcStatus(status.error()));
      });
  return reactor;
}

}  // namespace zolvex::grpcsrv
