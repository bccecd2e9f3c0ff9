#pragma once

// Engine: one JavaScriptCore context group (a VM with its own heap, code cache and lock) and the
// time limit of every entry into it. The interpreters of one lane share its engine, so that a
// library's compiled code is reused across them and an interpreter costs only its own objects.
//
// Every entry into the engine (evaluating a text, calling a handler, releasing an interpreter) is
// made through an Entry, which holds the engine's lock for its whole life: the engine runs one
// thing at a time, whichever thread enters it. Internal to the script module.
//
// Limits of an entry, checked by the engine's watchdog after every tick of CPU time the script
// uses: its deadline (the time limit or the Ctx's deadline), its Ctx's cancellation, the engine's
// Stop, and the memory limit. Memory is counted as the growth of the process's resident memory
// while the entry runs, added to what the interpreter's earlier entries grew it by (see
// docs/scripts.md): an engine cannot tell one global context's heap from another's, and the heap
// statistics it exports walk the whole heap.

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::script {

class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  // `time_limit` zero or less: entries run without one; `memory_limit` zero: none (bytes).
  Engine(std::chrono::milliseconds time_limit, std::int64_t memory_limit);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  JSContextGroupRef Group() const { return group_; }

  // Turns off, before the first context group of the process is made, what would let a script
  // block its thread or share memory: WebAssembly and SharedArrayBuffer. Idempotent; it runs
  // before main (engine.cc) and again, as a no-op, in Runner::Create. (Interpreter::Create removes
  // `Atomics`, `SharedArrayBuffer` and `WebAssembly` from every global object as well.)
  static void ConfigureProcess();

  // Wakes every sleeping script with a failure, ends the running one at the watchdog's next tick
  // and makes later sleeps fail at once.
  void Stop();

  // Holds the engine for one run: sets the run's deadline (the time limit from now, or the Ctx's
  // deadline when earlier) and makes itself the calling thread's current entry, which the
  // built-ins read.
  class Entry {
   public:
    // `grown`: the interpreter's count of the resident memory its entries grew the process by,
    // which the memory limit is checked against and which the entry adds to when it ends (null:
    // the entry is not counted, as when an interpreter is released).
    Entry(Engine& engine, const Ctx& ctx, std::int64_t* grown = nullptr);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The error of a failed entry: the memory limit, the time limit, the Ctx's end or the
    // engine's stop when the run was interrupted, the built-in's own error when a built-in threw
    // `exception`, else the text of `exception`.
    Error Failure(JSContextRef ctx, JSValueRef exception) const;

    // True when the run was interrupted (it may have caught the interruption and returned), has
    // gone past its deadline anyway (the engine checks CPU time, which a busy machine hands out
    // slower than the clock runs) or has grown over the memory limit since the last tick.
    bool Interrupted() const;

    // True when the run was ended for going over the memory limit: its interpreter must not run
    // again.
    bool OverMemory() const;

    // The Ctx of the run, whose fields the scripts' log lines carry.
    const Ctx& RunCtx() const { return ctx_; }

   private:
    friend class Engine;
    Engine& engine_;
    const Ctx& ctx_;
    std::unique_lock<std::mutex> lock_;
    Entry* outer_ = nullptr;
    std::int64_t* grown_ = nullptr;
    std::int64_t memory_base_ = 0;  // resident bytes at the start, less what was grown before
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
  std::string MemoryText() const;

  // The process's resident memory in bytes (0 when it cannot be read).
  static std::int64_t ResidentBytes();
  // The same, read again only when `fresh` or when the last reading is older than a short while
  // (engine.cc). Called with the engine's lock held.
  std::int64_t Resident(bool fresh);

 private:
  static bool ShouldTerminate(JSContextRef ctx, void* engine);
  // Whether the current entry must end now, and why (sets the flags Failure reads).
  bool MustEnd();
  // Has ShouldTerminate called once the running script has used another tick of CPU time.
  void ArmWatchdog();

  std::chrono::milliseconds time_limit_;
  std::int64_t memory_limit_;
  JSContextGroupRef group_;
  std::mutex mu_;  // held by the current Entry
  // Deadline of the current entry (steady clock ticks); max without one. Read by the watchdog.
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> over_memory_{false};
  std::atomic<bool> ended_{false};  // cut by the Ctx's cancellation or by Stop
  std::atomic<bool> stopping_{false};
  // The last reading of the resident memory and when it was taken (guarded by mu_).
  std::int64_t resident_ = 0;
  Clock::time_point resident_read_{};

  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  bool stopped_ = false;  // guarded by sleep_mu_
};

}  // namespace zolvex::script
