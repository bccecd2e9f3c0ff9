/*
 * Implements contexts as values: each derivation copies the Ctx and changes one part of the copy,
 * leaving the parent as it was. Deadlines are only compared with the clock when someone asks, so a
 * passing deadline runs no callback. Cancellation is pushed instead, through callbacks kept in a
 * CancelState that copies share under a mutex. WithCancel links a new state to the parent's with
 * the same OnCancel that callers use, so one Cancel travels down the tree on the cancelling
 * thread.
 */
#include "common/ctx.h"

#include <algorithm>
#include <mutex>

namespace zolvex {

// One node of the cancellation tree. Children register a callback on their parent so that a
// parent's cancellation reaches them; a child's own cancellation never climbs up.
struct Ctx::CancelState : std::enable_shared_from_this<Ctx::CancelState> {
  std::mutex mu;
  bool cancelled = false;
  // Starts at 1 because Add returns 0 to mean "already cancelled".
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  Ctx::Registration parent_link;

  void Cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // Taken out under the lock but run after it is released: a callback that calls back into
      // this state, say through Cancelled() or OnCancel, would otherwise deadlock on mu.
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }

  bool IsCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }

  // Returns 0 when already cancelled (the caller runs fn itself).
  std::uint64_t Add(std::function<void()> fn) {
    std::lock_guard lock(mu);
    // Tested under the lock that Cancel holds while setting the flag, so a callback is either in
    // the list Cancel takes or refused here, never lost between the two.
    if (cancelled) return 0;
    std::uint64_t id = next_id++;
    callbacks.emplace_back(id, std::move(fn));
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it != callbacks.end()) callbacks.erase(it);
  }
};

struct Ctx::Registration::Impl {
  std::weak_ptr<CancelState> state;
  std::uint64_t id = 0;
};

Ctx::Registration::Registration() = default;
Ctx::Registration::Registration(Registration&&) noexcept = default;
// A defaulted move would delete the old Impl without calling Remove, leaving the old callback
// registered.
Ctx::Registration& Ctx::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration replaced(std::move(*this));  // unregisters the callback this one held
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Ctx::Registration::~Registration() {
  if (!impl_) return;
  // The handle may outlive the state, hence the weak pointer. After a cancellation the id is no
  // longer listed and Remove does nothing.
  if (auto state = impl_->state.lock()) state->Remove(impl_->id);
}

namespace {
const std::vector<Ctx::Field>& EmptyFields() {
  static const std::vector<Ctx::Field> kEmpty;
  return kEmpty;
}
}  // namespace

Ctx::Ctx() = default;

Ctx Ctx::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Ctx Ctx::WithDeadline(Clock::time_point deadline) const {
  Ctx child = *this;
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

std::pair<Ctx, CancelHandle> Ctx::WithCancel() const {
  Ctx child = *this;
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    // Weak, so the parent's callback list does not keep a dropped child alive. If the parent is
    // already cancelled, OnCancel runs the lambda at once and the child starts out cancelled.
    std::weak_ptr<CancelState> weak = state;
    state->parent_link = OnCancel([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
  child.cancel_ = state;
  return {std::move(child), CancelHandle(std::move(state))};
}

Ctx Ctx::With(std::string_view key, std::string value) const {
  Ctx child = *this;
  // Copied in full because other contexts may share the parent's vector.
  auto fields = std::make_shared<std::vector<Field>>(fields_ ? *fields_ : EmptyFields());
  auto it = std::find_if(fields->begin(), fields->end(),
                         [key](const Field& f) { return f.first == key; });
  if (it != fields->end()) {
    it->second = std::move(value);
  } else {
    fields->emplace_back(std::string(key), std::move(value));
  }
  child.fields_ = std::move(fields);
  return child;
}

std::optional<Ctx::Clock::time_point> Ctx::Deadline() const { return deadline_; }

std::optional<Ctx::Clock::duration> Ctx::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Ctx::Cancelled() const { return cancel_ && cancel_->IsCancelled(); }

bool Ctx::Done() const { return Cancelled() || (deadline_ && Clock::now() >= *deadline_); }

void CancelHandle::Cancel() const {
  if (state_) state_->Cancel();
}

Ctx::Registration Ctx::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (!cancel_) return reg;
  // Passed as a copy because fn is still needed below when Add refuses it.
  std::uint64_t id = cancel_->Add(fn);
  if (id == 0) {
    fn();
    return reg;
  }
  reg.impl_ = std::make_unique<Registration::Impl>();
  reg.impl_->state = cancel_;
  reg.impl_->id = id;
  return reg;
}

const std::vector<Ctx::Field>& Ctx::Fields() const { return fields_ ? *fields_ : EmptyFields(); }

// The view points into the shared field vector, so it must not outlive the contexts that hold that
// vector.
std::string_view Ctx::Value(std::string_view key) const {
  for (const auto& [k, v] : Fields()) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace zolvex
