#pragma once

// Spawn(executor, ...): a coroutine detached from its caller, for a transport's per-connection
// coroutines, which the transport's own Stop counts and awaits (the HTTP server's sessions).
// Background work of a long-lived object is started with Spawn(group, ...) on the object's
// TaskGroup instead (common/task_group.h), which reports failures the same way. Spawn checks how
// the coroutine ended and reports a failure with `what` and the text of the failure, under `ctx`'s
// log fields:
//   - an exception that escaped the coroutine: its what();
//   - a coroutine returning Status or Result<T>: the error's text.
//
// `ctx` is the Ctx the coroutine works under: derive it from the service's root Ctx (held by the
// wiring in src/app and cancelled first at shutdown) so that the coroutine ends when the service
// stops. Spawn does not cancel anything itself; the coroutine must watch its Ctx.
//
// Reports go to the process logger (src/log installs itself with SetSpawnReporter), or to standard
// error before it does. This header pulls in Boost.Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/ctx.h"
#include "common/error.h"
#include "common/exception_text.h"

namespace zolvex {

// Writes one report of a failed background coroutine. Must be thread-safe.
using SpawnReporter = void (*)(const Ctx& ctx, std::string_view what, std::string_view text);
// Installs the reporter (null: standard error). Thread-safe.
void SetSpawnReporter(SpawnReporter reporter);
// Hands one report to the installed reporter.
void ReportSpawnFailure(const Ctx& ctx, std::string_view what, std::string_view text);

namespace spawn_internal {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace spawn_internal

template <class Executor, class T>
void Spawn(const Executor& executor, Ctx ctx, boost::asio::awaitable<T> task,
           std::string_view what) {
  auto done = [ctx = std::move(ctx), what = std::string(what)](std::exception_ptr failure,
                                                               auto&&... result) {
    if (failure) {
      ReportSpawnFailure(ctx, what, ExceptionText(failure));
      return;
    }
    if constexpr (sizeof...(result) == 1) {
      if constexpr (spawn_internal::IsResult<std::decay_t<decltype(result)>...>::value) {
        const auto& outcome = (result, ...);
        if (!outcome) ReportSpawnFailure(ctx, what, outcome.error().Text());
      }
    }
  };
  boost::asio::co_spawn(executor, std::move(task), std::move(done));
}

}  // namespace zolvex
