#pragma once

// Pause: the wait between two attempts of a background retry, as a coroutine (no thread waits).
// Internal to the registry module; pulls in Boost.Asio.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "common/ctx.h"
#include "common/oneshot.h"

namespace zolvex::registry {

// Returns after `delay`, or earlier once `ctx` is cancelled or its deadline passes.
inline boost::asio::awaitable<void> Pause(Ctx ctx, std::chrono::steady_clock::duration delay) {
  // Nobody sets the slot: the wait ends by its deadline or by the cancellation.
  OneShot<bool> never;
  (void)co_await never.Wait(ctx.WithTimeout(delay));
}

}  // namespace zolvex::registry
