#pragma once

// The parameter-script runner. A parameter script is JavaScript text that defines a global
// function `handler`; a run calls it with the given arguments and hands back its result as a JSON
// value. Each distinct text of a project is prepared once into an interpreter of its own (its
// globals, `_state` included, live as long as the prepared script) and kept in a cache by project
// and id (the MD5 of the text for `Run`) for five minutes after it was last used: two projects
// running the same text never share an interpreter.
//
// Interpreters offer the libraries lodash (`_`, `lodash`), crypto-js (`CryptoJS`, `cryptoJs`),
// moment, xml-js (`xml2js`, `xml2json`, `js2xml`, `json2xml`), formulajs (`formulajs`), iconv-lite
// (`iconv`, `iconvLite`), the Node-style `Buffer` and `bcd`; a library is evaluated in an
// interpreter the first time a script touches one of its globals. Beside them: `_state`,
// `apilib.SleepMill(ms)`, `logger.Debug/Info/Warn/Error`, `console`, `crc` and a `require` that
// serves the same libraries by their npm names (see docs/scripts.md).
//
// Threading: scripts never run on the caller's thread. Every interpreter belongs to one of the
// runner's lanes (a thread with its engine instance); runs of one prepared script are serialised
// by its lock, runs of scripts of different lanes proceed in parallel. The coroutines resume on
// the caller's executor.
//
// Time limit: a run (or the preparation of a text) that goes on longer than the configured limit,
// or past its Ctx's deadline, or whose Ctx is cancelled, is interrupted; `apilib.SleepMill` counts
// towards the limit and is cut short by it, by the Ctx's cancellation and by the runner's
// shutdown. Scripts get no shared memory and nothing else that blocks (no `Atomics`,
// `SharedArrayBuffer` or `WebAssembly`). A caller stops waiting when its Ctx ends, even while the
// lane is busy with another run.
//
// Memory limit: an interpreter whose runs grow the process's resident memory by more than the
// limit (in total, across its runs) is interrupted, the run fails with its code (100040003 or
// 100040005, "脚本内存超过限制 <n>MB"), and the interpreter is dropped: the next run of the text
// starts with fresh globals and `_state`.
//
// Shutdown (the destructor) waits for a lane at most the stop grace; a lane still busy after it
// is let go, with what it uses, until the process ends.
//
// Errors (status 400): 100040001 the interpreter's state object not made, 100040002 its built-in
// environment not made, 100040003 the text fails to run (syntax error, exception, time limit,
// memory limit), 100040004 "脚本函数handler未找到", 100040005 the handler failed (exception, time
// limit, memory limit), each wrapping the engine's text. A Ctx already done when the run would
// start, or ending while the caller waits, fails with its error.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"

namespace boost::asio {
class io_context;
}

namespace zolvex::script {

inline constexpr int kCodeStateFailed = 100040001;
inline constexpr int kCodeEnvironmentFailed = 100040002;
inline constexpr int kCodeScriptFailed = 100040003;
inline constexpr int kCodeHandlerNotFound = 100040004;
inline constexpr int kCodeHandlerFailed = 100040005;

// Raised inside scripts by the built-ins that read a buffer object (`crc`); they reach the caller
// as the cause of 100040005.
inline constexpr int kCodeNotObject = 100040007;
inline constexpr int kCodeNoBuffer = 100040008;
inline constexpr int kCodeNotArrayBuffer = 100040009;
inline constexpr int kCodeOutOfRange = 100040010;

struct Options {
  // Lanes: threads that run scripts, each with an engine instance of its own.
  std::size_t threads = 2;
  // Longest run or preparation; zero or less: none.
  std::chrono::milliseconds time_limit{5000};
  // The memory an interpreter's runs may grow the process by, in megabytes; zero or less: none.
  std::int64_t memory_limit_mb = 256;
  // How long the destructor waits for the lanes to end.
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(3);
  // How long a prepared script stays cached after it was last used, and the sweep period.
  std::chrono::steady_clock::duration cache_ttl = std::chrono::minutes(5);
  std::chrono::steady_clock::duration sweep_interval = std::chrono::minutes(10);
  // The cache's time source; steady_clock::now when empty (tests inject their own).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class Interpreter;

// One prepared script: an interpreter, the `handler` found in it and the text it was prepared
// from. Shared by the cache and the runs in progress; it must not outlive its Runner.
class PreparedScript {
 public:
  ~PreparedScript();
  PreparedScript(const PreparedScript&) = delete;
  PreparedScript& operator=(const PreparedScript&) = delete;

  // Calls `handler` with `this` undefined and the arguments, holding the script's lock, and
  // returns its result as JSON (undefined and functions as null). Blocks the calling thread for as
  // long as the handler runs (at most the time limit): never call it on an io_context thread;
  // Runner::RunByIdAndScript does the same on the script's lane.
  Result<nlohmann::json> Call(const Ctx& ctx, std::span<const nlohmann::json> args);

  // The text the interpreter was last prepared from.
  std::string Text() const;

 private:
  friend class Runner;
  using Release = std::function<void(std::unique_ptr<Interpreter>)>;
  PreparedScript(std::unique_ptr<Interpreter> interpreter, Release release);
  std::unique_ptr<Interpreter> interpreter_;
  // Hands the interpreter to its lane to be released there, off the thread that dropped it.
  Release release_;
};

class Runner {
 public:
  // Checks that every embedded library compiles ("compile packages/x.js err,<text>") and starts
  // the lanes.
  static Result<std::unique_ptr<Runner>> Create(Options options);
  // Interrupts sleeping and running scripts, fails the queued runs, waits for the lanes (at most
  // the stop grace), then releases every interpreter.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Sweeps expired prepared scripts every sweep interval on `io`'s threads (io must outlive the
  // runner). Called once by the owner before the runner is shared.
  void StartSweeper(boost::asio::io_context& io);

  // RunByIdAndScript with the MD5 of the text (32 lowercase hexadecimal digits) as the id.
  boost::asio::awaitable<Result<nlohmann::json>> Run(Ctx ctx, std::string project,
                                                     std::string script,
                                                     std::vector<nlohmann::json> args);
  // Prepares the script under `project` and `id` (GetJsVm) and calls its handler, on the
  // script's lane.
  boost::asio::awaitable<Result<nlohmann::json>> RunByIdAndScript(Ctx ctx, std::string project,
                                                                  std::string id,
                                                                  std::string script,
                                                                  std::vector<nlohmann::json> args);
  // The prepared script under `project` and `id`: the cached one (run again with the new text
  // when the text differs from the one it was prepared from), or a fresh interpreter running the
  // text; either is stored under them, which restarts its expiry.
  boost::asio::awaitable<Result<std::shared_ptr<PreparedScript>>> GetJsVm(Ctx ctx,
                                                                          std::string project,
                                                                          std::string id,
                                                                          std::string script);

  // The number of live cached prepared scripts.
  std::size_t CachedScripts() const;

  // Blocking forms of GetJsVm and Run for threads that may block (tools, benchmarks): they run on
  // the calling thread.
  Result<std::shared_ptr<PreparedScript>> GetJsVmBlocking(const Ctx& ctx,
                                                          const std::string& project,
                                                          const std::string& id,
                                                          const std::string& script);
  Result<nlohmann::json> RunBlocking(const Ctx& ctx, const std::string& project,
                                     const std::string& script,
                                     std::span<const nlohmann::json> args);

 private:
  struct Impl;
  explicit Runner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The id of a script text: its MD5 as 32 lowercase hexadecimal digits.
std::string ScriptId(std::string_view script);

}  // namespace zolvex::script
