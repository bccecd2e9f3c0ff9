#pragma once

// Engine: one JavaScriptCore context group (a VM with its own heap, code cache and lock) and the
// time limit of every entry into it. The interpreters of one lane share its engine, so that a
// library's compiled code is reused across them and an interpreter costs only its own objects.
//
// Every entry into the engine (evaluating a text, calling a handler, releasing an interpreter) is
// made through an Entry, which holds the engine's lock for its whole life: the engine runs one
// thing at a time, whichever thread enters it. Internal to the script module.

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::script {

class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  // `time_limit` zero or less: entries run without one.
  explicit Engine(std::chrono::milliseconds time_limit);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  JSContextGroupRef Group() const { return group_; }

  // Wakes every sleeping script with a failure and makes later sleeps fail at once.
  void Stop();

  // Holds the engine for one run: sets the run's deadline (the time limit from now, or the Ctx's
  // deadline when earlier) and makes itself the calling thread's current entry, which the
  // built-ins read.
  class Entry {
   public:
    Entry(Engine& engine, const Ctx& ctx);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The error of a failed entry: the time limit or the Ctx's deadline when the run was
    // interrupted, the built-in's own error when a built-in threw `exception`, else the text of
    // `exception`.
    Error Failure(JSContextRef ctx, JSValueRef exception) const;

    // True when the run was interrupted (it may have caught the interruption and returned) or
    // has gone past its deadline anyway (the engine checks CPU time, which a busy machine hands
    // out slower than the clock runs).
    bool TimedOut() const;

    // The Ctx of the run, whose fields the scripts' log lines carry.
    const Ctx& RunCtx() const { return ctx_; }

   private:
    friend class Engine;
    Engine& engine_;
    const Ctx& ctx_;
    std::unique_lock<std::mutex> lock_;
    Entry* outer_ = nullptr;
    // Set when a built-in failed with an error of ours; `native_exception_` is what it threw.
    std::optional<Error> native_error_;
    JSValueRef native_exception_ = nullptr;
    bool ctx_deadline_ = false;  // the Ctx's deadline is earlier than the time limit
  };

  // The calling thread's current entry; null outside one.
  static Entry* Current();

  // For built-ins: throws `error`'s text into the script and remembers the error itself, so that
  // the run fails with it as the cause.
  static JSValueRef Raise(JSContextRef ctx, JSValueRef* exception, Error error);

  // For apilib.SleepMill: sleeps `duration` on the current entry, cut short by its deadline (the
  // run is then interrupted) or by Stop. An error when it was cut short.
  static Status Sleep(Clock::duration duration);

  // The text of an interrupted run.
  std::string LimitText() const;

 private:
  static bool ShouldTerminate(JSContextRef ctx, void* engine);
  // Has ShouldTerminate called once the running script has used another tick of CPU time.
  void ArmWatchdog();

  std::chrono::milliseconds time_limit_;
  JSContextGroupRef group_;
  std::mutex mu_;  // held by the current Entry
  // Deadline of the current entry (steady clock ticks); max without one. Read by the watchdog.
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> timed_out_{false};

  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  bool stopped_ = false;  // guarded by sleep_mu_
};

}  // namespace zolvex::script
