#pragma once

// Ctx: what every business operation is handed — a deadline, a cancellation and the log fields that
// every line written under it carries (module, projectId, trace_id, user_id...).
//
// A Ctx is a cheap value (two shared pointers). Children derived with WithTimeout/WithCancel/With
// share the parent's cancellation: cancelling a parent cancels its children, never the other way.
// A Ctx cannot cancel itself: only the CancelHandle that WithCancel hands out can, and it cancels
// that one node of the tree and what hangs below it. All methods are thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvex {

class CancelHandle;

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;
  using Field = std::pair<std::string, std::string>;

  // A background context: no deadline, never cancelled unless derived with WithCancel.
  Ctx();

  // A child whose deadline is the earlier of the parent's and now + timeout.
  Ctx WithTimeout(Clock::duration timeout) const;
  Ctx WithDeadline(Clock::time_point deadline) const;
  // A child with a cancellation of its own, and the handle that cancels it (and so every context
  // derived from it, never this one):
  //   auto [ctx, cancel] = parent.WithCancel();
  std::pair<Ctx, CancelHandle> WithCancel() const;
  // A child carrying one more log field (a field of the same key is replaced).
  Ctx With(std::string_view key, std::string value) const;

  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (zero when passed); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;
  bool Cancelled() const;
  // Cancelled, or the deadline has passed.
  bool Done() const;
  // Runs `fn` once when the context is cancelled (at once, on this thread, when it already is).
  // The returned handle unregisters the callback when destroyed; keep it as long as `fn` may run.
  class Registration {
   public:
    // Defined where Impl is complete: a unique_ptr member needs its deleter for these.
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Ctx;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // The log fields, in the order they were first added.
  const std::vector<Field>& Fields() const;
  // The value of one field, empty when absent.
  std::string_view Value(std::string_view key) const;

 private:
  friend class CancelHandle;
  struct CancelState;
  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// Cancels the context made by Ctx::WithCancel. Copies share the one cancellation; a
// default-constructed handle cancels nothing. Cancel is idempotent and thread-safe; the callbacks
// registered with OnCancel run on the cancelling thread, before Cancel returns.
class CancelHandle {
 public:
  CancelHandle() = default;
  void Cancel() const;

 private:
  friend class Ctx;
  explicit CancelHandle(std::shared_ptr<Ctx::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<Ctx::CancelState> state_;
};

}  // namespace zolvex
