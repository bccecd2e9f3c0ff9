#pragma once

// Awaitable forms of the Redis client and the rate limiter: the blocking call runs on the blocking
// pool and the coroutine resumes on its own executor. The client (and limiter) must outlive the
// awaited call. Pulls in Boost.Asio: include from .cc files only.

#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "common/runtime.h"
#include "redis/client.h"
#include "redis/clients_impl.h"
#include "redis/pipeline.h"
#include "redis/rate_limiter.h"

namespace zolvex::redis {

// On the client's pipelined connections when it has them (no thread hop), else on the pool.
inline asio::awaitable<Result<Reply>> AsyncCommand(BlockingPool& pool, Client& client, Ctx ctx,
                                                   std::vector<std::string> args) {
  if (Pipelines* pipelines = client.GetPipelines()) {
    co_return ReplyOrError(co_await pipelines->Command(std::move(ctx), std::move(args)));
  }
  // The arguments live in this coroutine's frame until the call returns; the blocking call only
  // borrows them (a lambda holding references is trivially copied through Offload).
  auto call = [&client, &ctx, &args] { return client.Command(ctx, args); };
  co_return co_await Offload(pool, call);
}

inline asio::awaitable<Result<Decision>> AsyncAllow(BlockingPool& pool, RateLimiter& limiter,
                                                    Ctx ctx, std::string project, Limit limit) {
  auto call = [&limiter, &ctx, &project, &limit] { return limiter.Allow(ctx, project, limit); };
  co_return co_await Offload(pool, call);
}

}  // namespace zolvex::redis
