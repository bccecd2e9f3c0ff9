#pragma once

// Awaitable forms of the Redis client and the rate limiter: on the client's pipelined connections
// when it has them (a single node), else the blocking call runs on the blocking pool; the
// coroutine resumes on its own executor. The client (and limiter) must outlive the awaited call.
// Pulls in Boost.Asio: include from .cc files only.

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

// Client::Eval as a coroutine: EVALSHA, then EVAL when the server does not know the script yet.
inline asio::awaitable<Result<Reply>> AsyncEval(BlockingPool& pool, Client& client, Ctx ctx,
                                                const Script& script,
                                                const std::vector<std::string>& keys,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> command = {"EVALSHA", script.Sha1(), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> first = command;
  auto reply = co_await AsyncCommand(pool, client, ctx, std::move(first));
  if (reply || !reply.error().Text().starts_with("NOSCRIPT")) co_return reply;
  // First use on this server (or after SCRIPT FLUSH): EVAL also loads the script for next time.
  command[0] = "EVAL";
  command[1] = script.Source();
  co_return co_await AsyncCommand(pool, client, std::move(ctx), std::move(command));
}

// RateLimiter::Allow as a coroutine.
inline asio::awaitable<Result<Decision>> AsyncAllow(BlockingPool& pool, RateLimiter& limiter,
                                                    Ctx ctx, std::string project, Limit limit) {
  auto call = RateLimiter::CallFor(project, limit);
  if (!call) co_return Fail(std::move(call.error()));
  auto reply = co_await AsyncEval(pool, limiter.Store(), std::move(ctx), RateLimiter::GcraScript(),
                                  call->keys, call->args);
  if (!reply) co_return Fail(std::move(reply.error()));
  co_return RateLimiter::DecisionOf(*reply);
}

}  // namespace zolvex::redis
