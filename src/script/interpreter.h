#pragma once

// Interpreter: one JavaScriptCore global context in an engine, with the environment every script
// gets (`_state`, the lazy libraries, the built-ins), the `handler` found in it and the text it
// was prepared from. Internal to the script module; the runner hands it out as a PreparedScript.
//
// Threading: Prepare and Call hold the interpreter's lock and then the engine's (in that order),
// so any thread may use it; they block for as long as the script runs.

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::script {

class Engine;
class Libraries;

class Interpreter {
 public:
  // A fresh interpreter with the environment (100040001 when `_state` cannot be set, 100040002
  // when the libraries or built-ins cannot be installed).
  static Result<std::unique_ptr<Interpreter>> Create(Engine& engine, const Libraries& libraries,
                                                     const Ctx& ctx);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs `text` in this interpreter and takes its global `handler` (100040003 when the text
  // fails, 100040004 when no function `handler` is defined), remembering the text.
  Status Prepare(const Ctx& ctx, const std::string& text);

  // Calls `handler` with `this` undefined (100040005 when it fails).
  Result<nlohmann::json> Call(const Ctx& ctx, std::span<const nlohmann::json> args);

  std::string Text() const;

  // True once a run went over the memory limit: the interpreter keeps what it allocated, so it is
  // dropped and the script prepared afresh.
  bool Broken() const;

 private:
  Interpreter(Engine& engine, JSGlobalContextRef ctx) : engine_(engine), ctx_(ctx) {}

  Engine& engine_;
  JSGlobalContextRef ctx_;
  mutable std::mutex mu_;          // the script's lock: one run at a time
  JSObjectRef handler_ = nullptr;  // protected from the collector while held
  std::string text_;
  std::int64_t grown_ = 0;  // resident memory its runs grew the process by (Engine::Entry)
  bool broken_ = false;
};

}  // namespace zolvex::script
