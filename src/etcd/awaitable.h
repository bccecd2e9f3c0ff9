#pragma once

// The etcd client's calls as Boost.Asio awaitables for coroutine code. Each starts the async form
// and resumes the coroutine on its own executor with the result (never on a gRPC thread).
//
// The Ctx is taken by value so that a coroutine handed to co_spawn keeps it; the client must
// outlive the call. This header pulls in Boost.Asio; include it from .cc files and *_impl.h
// headers only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "common/oneshot.h"
#include "etcd/client.h"

namespace zolvex::etcd {

// Suspends until `start(done)` calls `done` (a Client::Callback<T>, from any thread, at most once),
// then resumes the coroutine on its own executor with the result: a OneShot slot carries it. For
// wrapping an async form with work of the caller's around the start (the forms below use it as it
// is). The wait has no Ctx of its own: the call is bounded by the Ctx given to it, and the client
// ends every call under way when it closes, so `done` always comes.
template <class T, class StartFn>
boost::asio::awaitable<Result<T>> AwaitCall(StartFn start) {
  OneShot<Result<T>> slot;
  start(Client::Callback<T>([slot](Result<T> result) { slot.Set(std::move(result)); }));
  const Ctx until_done;
  auto waited = co_await slot.Wait(until_done);
  if (!waited) co_return Fail(std::move(waited.error()));
  co_return std::move(*waited);
}

boost::asio::awaitable<Result<RangeResult>> AsyncRange(Client& client, Ctx ctx, std::string key,
                                                       bool prefix);
boost::asio::awaitable<Result<std::vector<KeyValue>>> AsyncGetPrefix(Client& client, Ctx ctx,
                                                                     std::string prefix);
boost::asio::awaitable<Result<std::optional<KeyValue>>> AsyncGet(Client& client, Ctx ctx,
                                                                 std::string key);
boost::asio::awaitable<Status> AsyncPut(Client& client, Ctx ctx, std::string key, std::string value,
                                        std::int64_t lease = 0);
// Returns the number of keys deleted.
boost::asio::awaitable<Result<std::int64_t>> AsyncDelete(Client& client, Ctx ctx, std::string key,
                                                         bool prefix = false);
boost::asio::awaitable<Result<Lease>> AsyncGrant(Client& client, Ctx ctx, std::chrono::seconds ttl);
boost::asio::awaitable<Status> AsyncRevoke(Client& client, Ctx ctx, std::int64_t lease_id);

}  // namespace zolvex::etcd
