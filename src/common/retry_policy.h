#pragma once

// RetryPolicy: how often, and with what pause, a failed step is tried again (common/retry.h runs
// it). A light header: settings structs may hold one.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace zolvex {

struct RetryPolicy {
  std::size_t attempts = 0;  // the most attempts; 0: until success or the end of the Ctx
  std::chrono::milliseconds initial_delay{0};  // the first pause; 0: none between attempts
  std::chrono::milliseconds max_delay{0};      // the longest pause (the doubling stops there)
};

// The pause after `pauses` earlier ones.
inline std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, std::size_t pauses) {
  std::chrono::milliseconds delay = policy.initial_delay;
  const std::chrono::milliseconds cap = std::max(policy.max_delay, policy.initial_delay);
  for (std::size_t i = 0; i < pauses && delay < cap; ++i) delay = std::min(delay * 2, cap);
  return delay;
}

}  // namespace zolvex
