/*
 * Asks a Redis limiter before a request or call may go on, and answers in place of the handler
 * when the limiter refuses or fails. Both middlewares find the project, await the decision and
 * then fail, refuse or pass on. A limiter that cannot be asked therefore stops traffic instead of
 * letting it through. HTTP writes its refusal into the response, while gRPC returns it as the
 * status.
 */
#include "host/rate_limit.h"

#include <string>

#include "api/request.h"
#include "api/response.h"
#include "common/runtime.h"
#include "redis/async.h"
#include "redis/rate_limiter.h"

namespace zolvex::host {

Error RateLimitQueryError(const Error& cause) {
  return WrapResponse(&cause, 400, 100030006, EmptyData(), "查询 Rate Limit 错误");
}

http::Middleware HttpRateLimit(BlockingPool& pool, redis::RateLimiter& limiter, int count) {
  return [&pool, &limiter, count](http::Request& request, http::Response& response,
                                  http::Next next) -> asio::awaitable<void> {
    std::string project = api::GetProjectID(request);
    Result<redis::Decision> decision = co_await redis::AsyncAllow(
        pool, limiter, request.Context(), std::move(project), redis::Limit::PerSecond(count));
    if (!decision) {
      // No decision exists on this path, so none of the rate-limit headers is set.
      api::ResError(request, response, RateLimitQueryError(decision.error()));
      co_return;
    }
    // Set ahead of both the refusal and next(), so that passed and refused requests alike get it.
    response.SetHeader("X-RateLimit-Remaining", std::to_string(decision->remaining));
    if (!decision->allowed) {
      response.SetHeader("X-RateLimit-Limit", std::to_string(count));
      response.SetHeader("X-RateLimit-Delay", std::to_string(decision->retry_after.count()));
      api::ResError(request, response, ErrTooManyRequests());
      co_return;
    }
    co_await next();
  };
}

namespace {

class GrpcRateLimitMiddleware final : public grpcsrv::UnaryMiddleware {
 public:
  GrpcRateLimitMiddleware(BlockingPool& pool, redis::RateLimiter& limiter, int count,
                          std::vector<grpcsrv::Skipper> skippers)
      : pool_(pool), limiter_(limiter), count_(count), skippers_(std::move(skippers)) {}

  asio::awaitable<Status> Handle(Ctx ctx, grpcsrv::UnaryCall& call,
                                 const grpcsrv::UnaryNext& next) override {
    // The first match passes the call on before Redis is asked, so a skipped call gets through
    // even while the limiter is failing.
    for (const auto& skip : skippers_) {
      if (skip(call.method)) co_return co_await next(std::move(ctx), call);
    }
    // Calls that name no project share this one counter.
    std::string project = "default";
    if (call.metadata) {
      if (auto value = grpcsrv::FirstValue(*call.metadata, "x-request-project")) {
        project = std::string(*value);
      }
    }
    Result<redis::Decision> decision = co_await redis::AsyncAllow(
        pool_, limiter_, ctx, std::move(project), redis::Limit::PerSecond(count_));
    if (!decision) co_return Fail(RateLimitQueryError(decision.error()));
    if (!decision->allowed) co_return Fail(ErrTooManyRequests());
    co_return co_await next(std::move(ctx), call);
  }

 private:
  BlockingPool& pool_;
  redis::RateLimiter& limiter_;
  const int count_;
  // Handle only reads the members, so one middleware object can serve overlapping calls.
  const std::vector<grpcsrv::Skipper> skippers_;
};

}  // namespace

std::shared_ptr<grpcsrv::UnaryMiddleware> GrpcRateLimit(BlockingPool& pool,
                                                        redis::RateLimiter& limiter, int count,
                                                        std::vector<grpcsrv::Skipper> skippers) {
  return std::make_shared<GrpcRateLimitMiddleware>(pool, limiter, count, std::move(skippers));
}

}  // namespace zolvex::host
