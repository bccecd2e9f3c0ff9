#pragma once

// Per-key rate limiting counted in Redis, shared by every replica of the service: at most `rate`
// requests per `period` with bursts of up to `burst`, by the generic cell rate algorithm (one key
// per limited subject holding its theoretical arrival time). The check and the update run as one
// Lua script, so concurrent callers never both take the last unit.
//
// Thread-safe and blocking like the Client it runs on. Coroutines use the awaitable form
// (AsyncAllow in async.h), which runs the script on the client's pipelined connections.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "redis/client.h"

namespace zolvex::redis {

struct Limit {
  int rate = 0;
  int burst = 0;
  std::chrono::milliseconds period = std::chrono::seconds(1);

  // `count` per second with a burst of `count`: the service's per-project limit.
  static Limit PerSecond(int count) { return {.rate = count, .burst = count}; }
};

struct Decision {
  bool allowed = false;
  // Requests that could still pass at once after this one.
  std::int64_t remaining = 0;
  // For a refused request: how long until the next one can pass; zero when allowed.
  std::chrono::milliseconds retry_after{0};
  // How long until the key is back to a full burst.
  std::chrono::milliseconds reset_after{0};
};

class RateLimiter {
 public:
  // `store` outlives the limiter.
  explicit RateLimiter(Client& store);

  // Counts one request of `project` (key "<project>:rate") against `limit`. Fails when Redis
  // fails, or for a limit whose rate or burst is not positive.
  Result<Decision> Allow(const Ctx& ctx, std::string_view project, const Limit& limit);

  static std::string Key(std::string_view project);

  // The two halves of Allow, shared with its awaitable form: the script's keys and arguments for
  // one request of `project` (failing for a limit that is not positive), and the decision read
  // from the script's reply.
  struct ScriptCall {
    std::vector<std::string> keys;
    std::vector<std::string> args;
  };
  static const Script& GcraScript();
  static Result<ScriptCall> CallFor(std::string_view project, const Limit& limit);
  static Result<Decision> DecisionOf(const Reply& reply);

  Client& Store() const { return store_; }

 private:
  Client& store_;
};

}  // namespace zolvex::redis
