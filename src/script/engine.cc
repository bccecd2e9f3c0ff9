#include "script/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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
// The engine's process-wide options (its GLib interface, declared here without GLib's headers:
// gboolean is int). False when the option is unknown. Once the first context group exists the
// options live in memory the engine has made read-only, and setting one crashes the process: see
// ConfigureProcess.
int jsc_options_set_boolean(const char* option, int value);
}

namespace zolvex::script {
namespace {

thread_local Engine::Entry* current_entry = nullptr;

// How often a running script is checked against its deadline, in CPU time. The deadline itself is
// wall-clock time, so that a script is not let run longer on a busy machine.
constexpr std::chrono::milliseconds kWatchdogTick{10};

// How long a reading of the resident memory is reused by the next entries.
constexpr std::chrono::microseconds kResidentReuse{200};

constexpr Engine::Clock::rep kNoDeadline =
    Engine::Clock::time_point::max().time_since_epoch().count();

}  // namespace

void Engine::ConfigureProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    jsc_options_set_boolean("useWasm", 0);
    jsc_options_set_boolean("useSharedArrayBuffer", 0);
  });
}

// Before main, so that no context group (the runner's or anyone else's in the process) can come
// first.
[[maybe_unused]] const bool kConfiguredBeforeMain = (Engine::ConfigureProcess(), true);

std::int64_t Engine::ResidentBytes() {
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* rest = nullptr;
  std::strtoll(text, &rest, 10);  // the program's size; the resident pages follow
  return std::strtoll(rest, nullptr, 10) * page;
}

std::int64_t Engine::Resident(bool fresh) {
  // Runs that follow each other closely share one reading: memory cannot grow by much in that
  // time, and a reading costs a system call (a few microseconds, as much as a short run).
  const Clock::time_point now = Clock::now();
  if (fresh || now - resident_read_ >= kResidentReuse) {
    resident_ = ResidentBytes();
    resident_read_ = now;
  }
  return resident_;
}

Engine::Engine(std::chrono::milliseconds time_limit, std::int64_t memory_limit)
    : time_limit_(time_limit), memory_limit_(memory_limit), group_(JSContextGroupCreate()) {
  // Armed without a time limit too: the watchdog also ends runs whose Ctx ended, runs over the
  // memory limit and runs at Stop.
  ArmWatchdog();
}

void Engine::ArmWatchdog() {
  auto tick = time_limit_.count() > 0 ? std::min(time_limit_, kWatchdogTick) : kWatchdogTick;
  JSContextGroupSetExecutionTimeLimit(group_, std::chrono::duration<double>(tick).count(),
                                      &Engine::ShouldTerminate, this);
}

Engine::~Engine() { JSContextGroupRelease(group_); }

void Engine::Stop() {
  stopping_ = true;
  {
    std::lock_guard lock(sleep_mu_);
    stopped_ = true;
  }
  sleep_cv_.notify_all();
}

std::string Engine::LimitText() const {
  return fmt::format("脚本执行超时, 超过 {}ms", time_limit_.count());
}

std::string Engine::MemoryText() const {
  return fmt::format("脚本内存超过限制 {}MB", memory_limit_ / (1024 * 1024));
}

bool Engine::MustEnd() {
  if (stopping_) {
    ended_ = true;
    return true;
  }
  Entry* entry = current_entry;
  if (entry != nullptr && entry->ctx_.Cancelled()) {
    ended_ = true;
    return true;
  }
  if (Clock::now().time_since_epoch().count() >= deadline_.load()) {
    timed_out_ = true;
    return true;
  }
  if (memory_limit_ > 0 && entry != nullptr && entry->grown_ != nullptr &&
      Resident(/*fresh=*/true) - entry->memory_base_ > memory_limit_) {
    over_memory_ = true;
    return true;
  }
  return false;
}

bool Engine::ShouldTerminate(JSContextRef, void* context) {
  auto* engine = static_cast<Engine*>(context);
  if (engine->MustEnd()) return true;
  engine->ArmWatchdog();  // look again after another tick
  return false;
}

Engine::Entry::Entry(Engine& engine, const Ctx& ctx, std::int64_t* grown)
    : engine_(engine), ctx_(ctx), lock_(engine.mu_), outer_(current_entry), grown_(grown) {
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
  engine_.over_memory_ = false;
  engine_.ended_ = false;
  if (grown_ != nullptr && engine_.memory_limit_ > 0) {
    memory_base_ = engine_.Resident(/*fresh=*/false) - *grown_;
  }
  current_entry = this;
}

Engine::Entry::~Entry() {
  if (grown_ != nullptr && engine_.memory_limit_ > 0) {
    *grown_ = std::max(*grown_, engine_.Resident(/*fresh=*/false) - memory_base_);
  }
  engine_.deadline_ = kNoDeadline;
  current_entry = outer_;
}

bool Engine::Entry::Interrupted() const {
  if (engine_.timed_out_ || engine_.over_memory_ || engine_.ended_) return true;
  if (Clock::now().time_since_epoch().count() >= engine_.deadline_.load()) {
    engine_.timed_out_ = true;
  } else if (grown_ != nullptr && engine_.memory_limit_ > 0 &&
             engine_.Resident(/*fresh=*/false) - memory_base_ > engine_.memory_limit_) {
    engine_.over_memory_ = true;  // grew over the limit between two ticks
  }
  return engine_.timed_out_ || engine_.over_memory_;
}

bool Engine::Entry::OverMemory() const { return engine_.over_memory_; }

Error Engine::Entry::Failure(JSContextRef ctx, JSValueRef exception) const {
  if (Interrupted()) {
    if (engine_.over_memory_) return Error(engine_.MemoryText());
    if (engine_.ended_) {
      if (auto done = CtxError(ctx_)) return *done;
      return Error("脚本执行器已关闭");
    }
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
  // Only a run may sleep: outside one nothing would bound the wait.
  if (entry == nullptr) return Fail(Error("apilib.SleepMill outside a script run"));
  auto until = Clock::now() + std::max(duration, Clock::duration::zero());
  bool cut = false;
  Engine* engine = &entry->engine_;
  {
    Clock::time_point deadline{Clock::duration(engine->deadline_.load())};
    if (deadline < until) {
      until = deadline;
      cut = true;
    }
    // The run's Ctx ending wakes the sleep as well.
    auto wake = entry->ctx_.OnCancel([engine] {
      std::lock_guard lock(engine->sleep_mu_);
      engine->sleep_cv_.notify_all();
    });
    const Ctx& run_ctx = entry->ctx_;
    std::unique_lock lock(engine->sleep_mu_);
    if (engine->sleep_cv_.wait_until(
            lock, until, [engine, &run_ctx] { return engine->stopped_ || run_ctx.Cancelled(); })) {
      engine->ended_ = true;
      if (auto done = CtxError(run_ctx)) return Fail(*done);
      return Fail(Error("脚本执行器已关闭"));
    }
  }
  if (cut) {
    engine->timed_out_ = true;
    return Fail(entry->Failure(nullptr, nullptr));
  }
  return {};
}

}  // namespace zolvex::script
