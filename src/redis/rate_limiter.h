#pragma once

// Per-key rate limiting counted in Redis, shared by every replica of the service: at most `rate`
// requests per `period` with bursts of up to `burst`, by the generic cell rate algorithm (one key
// per limited subject holding its theoretical arrival time). The check and the update run as one
// Lua script, so concurrent callers never both take the last unit.
//
// Thread-safe and blocking like the Client it runs on (async.h has the awaitable form).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

 private:
  Client& store_;
};

}  // namespace zolvex::redis
