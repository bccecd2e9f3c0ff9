#pragma once

// OneShot<T>: a slot that receives one value, awaited by one coroutine.
//
// One side calls Set(value) once, from any thread (a gRPC reaction, say); the other does
// `co_await slot.Wait(ctx)`, which returns the value, or ErrDeadlineExceeded when ctx's deadline
// passes first, or ErrCanceled when ctx is cancelled first. The waiter always resumes on its own
// executor, never inside Set. A waiting slot costs a few small allocations and, with a deadline,
// one timer: no thread.
//
// Copies of a OneShot share one slot (a pending table keeps one copy, the waiter another). The
// slot settles once: by a value, or by the end of its wait. Only one Wait per slot.
//
// This header pulls in Boost.Asio; include it from .cc files and *_impl.h headers only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/ctx.h"
#include "common/ctx_error.h"
#include "common/error.h"

namespace zolvex {

template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Hands `value` to the waiter (or keeps it for the coming Wait). False, and `value` dropped, when
  // the slot has already settled: a value came first, or the wait has ended.
  bool Set(T value) const;

  // Waits for the value within ctx. A second Wait on the same slot fails at once.
  boost::asio::awaitable<Result<T>> Wait(Ctx ctx) const { return WaitOn(state_, std::move(ctx)); }

 private:
  using Handler = std::move_only_function<void(Result<T>)>;

  struct State {
    std::mutex mu;
    bool settled = false;  // a value was set, or the wait has ended
    bool awaited = false;
    std::optional<T> value;  // a value that came before the waiter suspended
    // The suspended waiter, its executor and its deadline timer. The timer is made before the
    // handler is published and destroyed on the executor when the waiter is resumed.
    Handler handler;
    std::optional<boost::asio::any_io_executor> executor;
    std::optional<boost::asio::steady_timer> timer;
    // The cancellation callback; kept here (not in the waiting frame, which may be gone by the time
    // OnCancel returns) and dropped when the waiter is resumed.
    Ctx::Registration registration;
  };

  static boost::asio::awaitable<Result<T>> WaitOn(std::shared_ptr<State> state, Ctx ctx);
  // Takes `state` and `ctx` by value: once the handler is published the waiting frame (which owns
  // the caller's copies) may be resumed and destroyed on another thread.
  static void Suspend(std::shared_ptr<State> state, Ctx ctx,
                      const boost::asio::any_io_executor& executor, Handler handler);
  static void End(const std::weak_ptr<State>& weak, const Error& error);
  static void Deliver(std::shared_ptr<State> state, Handler handler, Result<T> result);

  std::shared_ptr<State> state_;
};

template <class T>
bool OneShot<T>::Set(T value) const {
  Handler handler;
  {
    std::lock_guard lock(state_->mu);
    if (state_->settled) return false;
    state_->settled = true;
    if (!state_->handler) {
      state_->value.emplace(std::move(value));
      return true;
    }
    handler = std::exchange(state_->handler, nullptr);
  }
  Deliver(state_, std::move(handler), Result<T>(std::in_place, std::move(value)));
  return true;
}

template <class T>
boost::asio::awaitable<Result<T>> OneShot<T>::WaitOn(std::shared_ptr<State> state, Ctx ctx) {
  {
    std::lock_guard lock(state->mu);
    if (state->awaited) co_return Fail(Error("one-shot slot awaited twice"));
    state->awaited = true;
    if (state->value) co_return Result<T>(std::in_place, *std::exchange(state->value, {}));
    if (auto error = CtxError(ctx)) {
      state->settled = true;
      co_return Fail(std::move(*error));
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result<T>)>(
      [&](auto handler) { Suspend(state, ctx, executor, std::move(handler)); },
      boost::asio::use_awaitable);
}

template <class T>
void OneShot<T>::Suspend(std::shared_ptr<State> state, Ctx ctx,
                         const boost::asio::any_io_executor& executor, Handler handler) {
  std::weak_ptr<State> weak = state;
  {
    std::unique_lock lock(state->mu);
    state->executor = executor;
    if (state->value) {  // Set came between the first look and now.
      Result<T> result(std::in_place, *std::exchange(state->value, {}));
      lock.unlock();
      Deliver(state, std::move(handler), std::move(result));
      return;
    }
    state->handler = std::move(handler);
    if (auto deadline = ctx.Deadline()) {
      state->timer.emplace(executor, *deadline);
      state->timer->async_wait([weak](const boost::system::error_code& ec) {
        if (!ec) End(weak, ErrDeadlineExceeded());
      });
    }
  }
  // Outside the lock: the callback runs at once when ctx is already cancelled. From here on the
  // waiting frame may already have been resumed and destroyed: touch only `state`.
  Ctx::Registration registration = ctx.OnCancel([weak] { End(weak, ErrCanceled()); });
  std::lock_guard lock(state->mu);
  if (state->handler) state->registration = std::move(registration);
}

template <class T>
void OneShot<T>::End(const std::weak_ptr<State>& weak, const Error& error) {
  auto state = weak.lock();
  if (!state) return;
  Handler handler;
  {
    std::lock_guard lock(state->mu);
    if (state->settled || !state->handler) return;
    state->settled = true;
    handler = std::exchange(state->handler, nullptr);
  }
  Deliver(std::move(state), std::move(handler), Fail(error));
}

template <class T>
void OneShot<T>::Deliver(std::shared_ptr<State> state, Handler handler, Result<T> result) {
  auto executor = *state->executor;
  boost::asio::post(executor, [state = std::move(state), handler = std::move(handler),
                               result = std::move(result)]() mutable {
    state->timer.reset();  // cancels a pending deadline
    Ctx::Registration registration;
    {
      std::lock_guard lock(state->mu);
      registration = std::move(state->registration);
    }
    handler(std::move(result));
  });
}

}  // namespace zolvex
