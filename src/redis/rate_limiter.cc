/*
 * Decides whether a request fits its project's rate limit by running one Lua script on the Redis
 * server. The only state is a key holding a time in microseconds: the further it lies ahead of
 * now, the more of the burst is used up, so nothing has to be refilled. Allow validates the limit
 * and builds the arguments, has the client run the script, then turns its four integers into a
 * Decision.
 */
#include "redis/rate_limiter.h"

#include <fmt/format.h>

namespace zolvex::redis {

namespace {

// Times are microseconds of the server's clock, so that every replica agrees on "now".
// KEYS[1]: the key. ARGV: burst, rate, period (us), cost.
// Returns {allowed 0/1, remaining, retry_after (us), reset_after (us)}.
constexpr char kGcraScript[] = R"lua(
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])

local time = redis.call("TIME")
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])

local emission = period / rate
local tolerance = emission * burst

local tat = tonumber(redis.call("GET", KEYS[1]))
if not tat or tat < now then
  tat = now
end

local new_tat = tat + emission * cost
local slack = now - (new_tat - tolerance)
if slack < 0 then
  return {0, 0, math.ceil(-slack), math.ceil(tat - now)}
end

local reset_after = new_tat - now
-- At very high rates the step is below the clock's resolution: keep the key at least 1 ms.
redis.call("SET", KEYS[1], string.format("%.0f", new_tat), "PX", math.max(1, math.ceil(reset_after / 1000)))
return {1, math.floor(slack / emission), 0, math.ceil(reset_after)}
)lua";

std::chrono::milliseconds CeilMillis(std::int64_t micros) {
  // Rounds up so that a caller who waits this long is not early: 1 us gives 1 ms, 1001 us give 2
  // ms, and 0 stays 0.
  return std::chrono::milliseconds((micros + 999) / 1000);
}

}  // namespace

RateLimiter::RateLimiter(Client& store) : store_(store) {}

std::string RateLimiter::Key(std::string_view project) { return fmt::format("{}:rate", project); }

const Script& RateLimiter::GcraScript() {
  static const Script kScript(kGcraScript);
  return kScript;
}

Result<RateLimiter::ScriptCall> RateLimiter::CallFor(std::string_view project, const Limit& limit) {
  // Rate and period must be positive because the script divides by the rate, and then by the step
  // derived from both.
  if (limit.rate <= 0 || limit.burst <= 0 || limit.period.count() <= 0) {
    return Fail(Error(fmt::format("rate limit {}/{}ms with burst {} is not positive", limit.rate,
                                  limit.period.count(), limit.burst)));
  }
  // With rate 10, burst 5 and a period of 1 s, the step is 100000 us and the tolerance 500000 us.
  // A first request leaves 400000 us of slack, so 4 remain. A sixth at the same instant is 100000
  // us short and is told to retry after 100 ms.
  auto period_us = std::chrono::duration_cast<std::chrono::microseconds>(limit.period).count();
  return ScriptCall{.keys = {Key(project)},
                    .args = {std::to_string(limit.burst), std::to_string(limit.rate),
                             std::to_string(period_us), "1"}};
}

Result<Decision> RateLimiter::DecisionOf(const Reply& reply) {
  const auto& items = reply.elements;
  // The size is checked before the indexing below, which relies on the order of the script's
  // return values.
  if (reply.type != Reply::Type::kArray || items.size() != 4) {
    return Fail(Error("rate limit: unexpected script reply"));
  }
  for (const auto& item : items) {
    if (item.type != Reply::Type::kInteger) {
      return Fail(Error("rate limit: unexpected script reply"));
    }
  }
  return Decision{.allowed = items[0].integer == 1,
                  .remaining = items[1].integer,
                  .retry_after = CeilMillis(items[2].integer),
                  .reset_after = CeilMillis(items[3].integer)};
}

Result<Decision> RateLimiter::Allow(const Ctx& ctx, std::string_view project, const Limit& limit) {
  auto call = CallFor(project, limit);
  if (!call) return Fail(std::move(call.error()));
  auto reply = store_.Eval(ctx, GcraScript(), call->keys, call->args);
  if (!reply) return Fail(std::move(reply.error()));
  return DecisionOf(*reply);
}

}  // namespace zolvex::redis
