#pragma once

// Awaitable forms of the Auther calls that wait on Redis: the coroutine resumes on its own
// executor. GenerateToken never blocks and needs none. The
// Auther must outlive the awaited call. Pulls in Boost.Asio: include from .cc files only.

#include <string>
#include <vector>

#include "auth/auther.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/runtime.h"
#include "redis/async.h"

namespace zolvex::auth {

// The revocation lookup runs on the Redis client's pipelined connections when it has them, so the
// check needs no blocking-pool thread (see redis::AsyncCommand).
inline asio::awaitable<Result<TokenUser>> AsyncParseUserID(BlockingPool& pool, Auther& auther,
                                                           Ctx ctx, std::string token) {
  Result<TokenUser> user = auther.Verify(token);
  if (!user) co_return user;
  std::vector<std::string> lookup = {"EXISTS", auther.RevocationKey(token)};
  Result<redis::Reply> reply =
      co_await redis::AsyncCommand(pool, auther.Store(), std::move(ctx), std::move(lookup));
  Result<std::int64_t> revoked =
      reply ? Result<std::int64_t>(reply->integer) : Result<std::int64_t>(Fail(reply.error()));
  co_return AfterRevocationCheck(std::move(*user), revoked);
}

inline asio::awaitable<Status> AsyncDestroyToken(BlockingPool& pool, Auther& auther, Ctx ctx,
                                                 std::string token) {
  auto call = [&auther, &ctx, &token] { return auther.DestroyToken(ctx, token); };
  co_return co_await Offload(pool, call);
}

}  // namespace zolvex::auth
