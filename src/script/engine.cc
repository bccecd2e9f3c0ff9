#include "script/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/ctx_error.h"
#include "script/js_value.h"

// Exported by the engine's library but missing from its public headers: the watchdog of a context
// group. `callback` runs on the thread executing script once the script has used `limit` seconds of
// CPU time since it entered the engine; returning true ends the script with an exception it cannot
// catch. Returning false does not arm the watchdog again: the callback sets the limit anew to be
// called after another period.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback,
                                                   void* context);
}

namespace zolvex::script {
namespace {

thread_local Engine::Entry* current_entry = nullptr;

// How often a running script is checked against its deadline, in CPU time. The deadline itself is
// wall-clock time, so that a script is not let run longer on a busy machine.
constexpr std::chrono::milliseconds kWatchdogTick{10};

constexpr Engine::Clock::rep kNoDeadline =
    Engine::Clock::time_point::max().time_since_epoch().count();

}  // namespace

Engine::Engine(std::chrono::milliseconds time_limit)
    : time_limit_(time_limit), group_(JSContextGroupCreate()) {
  if (time_limit_.count() > 0) ArmWatchdog();
}

void Engine::ArmWatchdog() {
  auto tick = std::min(time_limit_, kWatchdogTick);
  JSContextGroupSetExecutionTimeLimit(group_, std::chrono::duration<double>(tick).count(),
                                      &Engine::ShouldTerminate, this);
}

Engine::~Engine() { JSContextGroupRelease(group_); }

void Engine::Stop() {
  {
    std::lock_guard lock(sleep_mu_);
    stopped_ = true;
  }
  sleep_cv_.notify_all();
}

std::string Engine::LimitText() const {
  return fmt::format("脚本执行超时, 超过 {}ms", time_limit_.count());
}

bool Engine::ShouldTerminate(JSContextRef, void* context) {
  auto* engine = static_cast<Engine*>(context);
  if (Clock::now().time_since_epoch().count() < engine->deadline_.load()) {
    engine->ArmWatchdog();  // look again after another tick
    return false;
  }
  engine->timed_out_ = true;
  return true;
}

Engine::Entry::Entry(Engine& engine, const Ctx& ctx)
    : engine_(engine), ctx_(ctx), lock_(engine.mu_), outer_(current_entry) {
  Clock::rep deadline = kNoDeadline;
  if (engine_.time_limit_.count() > 0) {
    deadline = (Clock::now() + engine_.time_limit_).time_since_epoch().count();
  }
  if (auto ctx_deadline = ctx_.Deadline()) {
    if (ctx_deadline->time_since_epoch().count() < deadline) {
      deadline = ctx_deadline->time_since_epoch().count();
      ctx_deadline_ = true;
    }
  }
  engine_.deadline_ = deadline;
  engine_.timed_out_ = false;
  current_entry = this;
}

Engine::Entry::~Entry() {
  engine_.deadline_ = kNoDeadline;
  current_entry = outer_;
}

bool Engine::Entry::TimedOut() const {
  if (!engine_.timed_out_ && Clock::now().time_since_epoch().count() >= engine_.deadline_.load()) {
    engine_.timed_out_ = true;
  }
  return engine_.timed_out_;
}

Error Engine::Entry::Failure(JSContextRef ctx, JSValueRef exception) const {
  if (TimedOut()) {
    if (ctx_deadline_) return CtxError(ctx_).value_or(ErrDeadlineExceeded());
    return Error(engine_.LimitText());
  }
  if (native_error_ && exception != nullptr && native_exception_ != nullptr &&
      JSValueIsStrictEqual(ctx, exception, native_exception_)) {
    return *native_error_;
  }
  return ExceptionError(ctx, exception);
}

Engine::Entry* Engine::Current() { return current_entry; }

JSValueRef Engine::Raise(JSContextRef ctx, JSValueRef* exception, Error error) {
  JSValueRef result = Throw(ctx, exception, error.Text());
  if (Entry* entry = current_entry; entry != nullptr && exception != nullptr) {
    entry->native_error_ = std::move(error);
    entry->native_exception_ = *exception;
  }
  return result;
}

Status Engine::Sleep(Clock::duration duration) {
  Entry* entry = current_entry;
  auto until = Clock::now() + std::max(duration, Clock::duration::zero());
  bool cut = false;
  Engine* engine = entry != nullptr ? &entry->engine_ : nullptr;
  if (engine != nullptr) {
    Clock::time_point deadline{Clock::duration(engine->deadline_.load())};
    if (deadline < until) {
      until = deadline;
      cut = true;
    }
    std::unique_lock lock(engine->sleep_mu_);
    if (engine->sleep_cv_.wait_until(lock, until, [engine] { return engine->stopped_; })) {
      return Fail(Error("脚本执行器已关闭"));
    }
  } else {
    std::this_thread::sleep_until(until);
  }
  if (cut) {
    engine->timed_out_ = true;
    return Fail(entry->Failure(nullptr, nullptr));
  }
  return {};
}

}  // namespace zolvex::script
