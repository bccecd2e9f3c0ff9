#pragma once

// Awaitable forms of the Auther calls that wait on Redis: the call runs on the blocking pool and
// the coroutine resumes on its own executor. GenerateToken never blocks and needs none. The
// Auther must outlive the awaited call. Pulls in Boost.Asio: include from .cc files only.

#include <string>

#include "auth/auther.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/runtime.h"

namespace zolvex::auth {

inline asio::awaitable<Result<TokenUser>> AsyncParseUserID(BlockingPool& pool, Auther& auther,
                                                           Ctx ctx, std::string token) {
  // The arguments stay in this frame; the blocking call borrows them.
  auto call = [&auther, &ctx, &token] { return auther.ParseUserID(ctx, token); };
  co_return co_await Offload(pool, call);
}

inline asio::awaitable<Status> AsyncDestroyToken(BlockingPool& pool, Auther& auther, Ctx ctx,
                                                 std::string token) {
  auto call = [&auther, &ctx, &token] { return auther.DestroyToken(ctx, token); };
  co_return co_await Offload(pool, call);
}

}  // namespace zolvex::auth
