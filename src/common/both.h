#pragma once

// Both: runs two coroutines at once and returns when both have ended, with both results.
//
//   auto stored = StoreRecord(...);
//   auto looked_up = LookUp(...);
//   auto both = Both(std::move(stored), std::move(looked_up));
//   auto [store_status, answer] = co_await std::move(both);
//
// `second` is started on the caller's executor before `first` is awaited; with a multi-threaded
// executor the two may run on different threads at once, so they must not share unsynchronised
// state. Both never returns, nor throws, before `second` has ended: `second` may refer to the
// caller's frame. An exception from either is rethrown once both have ended (the first one's when
// both threw). Neither is cancelled when the other fails: each ends by its own Ctx.
//
// This header pulls in Boost.Asio; include it from .cc files only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "common/ctx.h"
#include "common/oneshot.h"

namespace zolvex {

namespace both_internal {
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr thrown;
};
}  // namespace both_internal

template <class A, class B>
boost::asio::awaitable<std::pair<A, B>> Both(boost::asio::awaitable<A> first,
                                             boost::asio::awaitable<B> second) {
  using Outcome = both_internal::Outcome<B>;
  OneShot<Outcome> ended;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(second), [ended](std::exception_ptr thrown, B value) {
    Outcome outcome;
    if (thrown) {
      outcome.thrown = std::move(thrown);
    } else {
      outcome.value.emplace(std::move(value));
    }
    ended.Set(std::move(outcome));
  });
  std::optional<A> a;
  std::exception_ptr thrown;
  try {
    a.emplace(co_await std::move(first));
  } catch (...) {
    thrown = std::current_exception();
  }
  // No deadline: `second` always ends, and its frame may point into ours until it has.
  auto waited = co_await ended.Wait(Ctx());
  if (thrown) std::rethrow_exception(thrown);
  if (waited->thrown) std::rethrow_exception(waited->thrown);
  co_return std::pair<A, B>(std::move(*a), std::move(*waited->value));
}

}  // namespace zolvex
