#pragma once

// Retry: the one loop that repeats a failed step, with an optional back-off between attempts.
//
//   auto result = co_await Retry(ctx, RetryPolicy{.attempts = 3},
//                                [&](std::size_t n) { return Step(ctx, n); },
//                                [](const Result<X>& r) { return r.has_value(); });
//
// `attempt(n)` (n counts from 0) returns an awaitable; Retry awaits it, and stops with its result
// when `succeeded(result)` holds, when `policy.attempts` attempts have been made (0: no bound), or
// when `ctx` is done (cancelled or past its deadline: nobody is left to benefit from a later
// attempt). Between two attempts it pauses `delay`, which starts at `policy.initial_delay` and
// doubles after each pause up to `policy.max_delay`; the pause ends early when `ctx` ends. No
// thread waits: a pause is a timer on the caller's executor.
//
// `attempt` and `succeeded` are moved into the coroutine's frame; what they refer to must outlive
// the awaited Retry.
//
// This header pulls in Boost.Asio; include it from .cc files only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <type_traits>

#include "common/ctx.h"
#include "common/oneshot.h"
#include "common/retry_policy.h"

namespace zolvex {

// Returns after `delay`, or earlier once `ctx` is cancelled or its deadline passes.
inline boost::asio::awaitable<void> Pause(Ctx ctx, std::chrono::steady_clock::duration delay) {
  if (delay <= std::chrono::steady_clock::duration::zero()) co_return;
  // Nobody sets the slot: the wait ends by its deadline or by the cancellation.
  OneShot<bool> never;
  (void)co_await never.Wait(ctx.WithTimeout(delay));
}

template <class Attempt, class Succeeded>
auto Retry(Ctx ctx, RetryPolicy policy, Attempt attempt, Succeeded succeeded)
    -> boost::asio::awaitable<typename std::invoke_result_t<Attempt&, std::size_t>::value_type> {
  for (std::size_t n = 0;; ++n) {
    auto pending = attempt(n);
    auto result = co_await std::move(pending);
    if (succeeded(result)) co_return result;
    if (policy.attempts != 0 && n + 1 >= policy.attempts) co_return result;
    if (ctx.Done()) co_return result;
    co_await Pause(ctx, RetryDelay(policy, n));
    if (ctx.Done()) co_return result;
  }
}

}  // namespace zolvex
