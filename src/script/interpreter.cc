/*
 * Runs scripts in one JavaScriptCore global context and carries JSON into and out of their
 * `handler`. Create builds the environment, Prepare evaluates a text and keeps the function it
 * defined, and Call invokes that function; `handler_` is null until a Prepare has succeeded, so a
 * Call has to come after one. The context stays the same throughout, so globals left by one run
 * are seen by the next. Prepare and Call share `grown_`, through which their memory growth adds up
 * against one limit.
 */
#include "script/interpreter.h"

#include <fmt/format.h>

#include <vector>

#include "script/builtins.h"
#include "script/engine.h"
#include "script/js_value.h"
#include "script/libraries.h"
#include "script/runner.h"

namespace zolvex::script {
namespace {

// Arguments beyond this many are kept on the heap, where the collector does not look, and are
// protected while the call runs.
constexpr std::size_t kStackArgs = 8;

}  // namespace

Result<std::unique_ptr<Interpreter>> Interpreter::Create(Engine& engine, const Libraries& libraries,
                                                         const Ctx& ctx) {
  // No growth counter is passed, so the memory limit does not apply while the environment is
  // built; the deadline and the Ctx still do.
  Engine::Entry entry(engine, ctx);
  std::unique_ptr<Interpreter> interpreter(
      new Interpreter(engine, JSGlobalContextCreateInGroup(engine.Group(), nullptr)));
  JSGlobalContextRef js = interpreter->ctx_;
  JSObjectRef global = JSContextGetGlobalObject(js);
  // Nothing to share memory with and nothing to block on (the engine's options turn the first
  // two off already; this holds whatever the engine build offers).
  for (const char* name : {"Atomics", "SharedArrayBuffer", "WebAssembly"}) {
    JsString property(name);
    JSObjectDeleteProperty(js, global, property.get(), nullptr);
    // Asks for the outcome instead of trusting the delete's return value: a name the engine never
    // defined passes, one that cannot be deleted fails.
    if (JSObjectHasProperty(js, global, property.get())) {
      return Fail(
          WrapWithCode(Error(fmt::format("cannot remove {}", name)), kCodeEnvironmentFailed));
    }
  }
  if (!SetProperty(js, global, "_state", JSObjectMake(js, nullptr, nullptr))) {
    return Fail(WrapWithCode(Error("cannot set _state"), kCodeStateFailed));
  }
  if (auto installed = libraries.Install(js); !installed) {
    return Fail(WrapWithCode(installed.error(), kCodeEnvironmentFailed));
  }
  if (auto installed = InstallBuiltins(js); !installed) {
    return Fail(WrapWithCode(installed.error(), kCodeEnvironmentFailed));
  }
  return interpreter;
}

Interpreter::~Interpreter() {
  const Ctx background;  // the entry keeps a reference: it must outlive it
  Engine::Entry entry(engine_, background);
  // Unprotecting needs the context, so it comes before the release.
  if (handler_ != nullptr) JSValueUnprotect(ctx_, handler_);
  JSGlobalContextRelease(ctx_);
}

Status Interpreter::Prepare(const Ctx& ctx, const std::string& text) {
  std::lock_guard lock(mu_);
  Engine::Entry entry(engine_, ctx, &grown_);
  JsString source(text);
  JsString url("script.js");
  JSValueRef exception = nullptr;
  JSEvaluateScript(ctx_, source.get(), nullptr, url.get(), 1, &exception);
  if (exception != nullptr || entry.Interrupted()) {
    if (entry.OverMemory()) broken_ = true;
    return Fail(WrapWithCode(entry.Failure(ctx_, exception), kCodeScriptFailed));
  }
  JSValueRef handler = GetProperty(ctx_, JSContextGetGlobalObject(ctx_), "handler");
  if (!JSValueIsObject(ctx_, handler) ||
      !JSObjectIsFunction(ctx_, JSValueToObject(ctx_, handler, nullptr))) {
    return Fail(FailWithCode(kCodeHandlerNotFound, "脚本函数handler未找到"));
  }
  // The new function is protected before the old one is let go: if both are the same object, its
  // protect count goes 1, 2, 1 and never touches zero. A text that failed above leaves the earlier
  // `handler_` and `text_` in place.
  JSValueProtect(ctx_, handler);
  if (handler_ != nullptr) JSValueUnprotect(ctx_, handler_);
  handler_ = JSValueToObject(ctx_, handler, nullptr);
  text_ = text;
  return {};
}

Result<nlohmann::json> Interpreter::Call(const Ctx& ctx, std::span<const nlohmann::json> args) {
  std::lock_guard lock(mu_);
  Engine::Entry entry(engine_, ctx, &grown_);
  JSValueRef stack_args[kStackArgs];
  std::vector<JSValueRef> heap_args;
  JSValueRef* argv = stack_args;
  if (args.size() > kStackArgs) {
    heap_args.resize(args.size());
    argv = heap_args.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = FromJson(ctx_, args[i]);
    // Protected one by one, because converting args[1] may allocate and start a collection while
    // argv[0] is referenced only from the vector.
    if (!heap_args.empty()) JSValueProtect(ctx_, argv[i]);
  }
  JSValueRef exception = nullptr;
  JSValueRef result =
      JSObjectCallAsFunction(ctx_, handler_, nullptr, args.size(), argv, &exception);
  // Comes before the returns below, so that protects and unprotects balance on failure too; the
  // vector is empty when the stack array was used.
  for (JSValueRef value : heap_args) JSValueUnprotect(ctx_, value);
  if (exception != nullptr || entry.Interrupted()) {
    if (entry.OverMemory()) broken_ = true;
    return Fail(WrapWithCode(entry.Failure(ctx_, exception), kCodeHandlerFailed));
  }
  auto json = ToJson(ctx_, result);
  if (!json || entry.Interrupted()) {
    // A toJSON that loops or allocates is interrupted like the handler.
    if (entry.OverMemory()) broken_ = true;
    // An interruption wins over the conversion's own error, which would only be its symptom.
    // Failure gets no exception here because an interrupted entry never looks at it.
    Error error = entry.Interrupted() ? entry.Failure(ctx_, nullptr) : std::move(json.error());
    return Fail(WrapWithCode(std::move(error), kCodeHandlerFailed));
  }
  return json;
}

bool Interpreter::Broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

std::string Interpreter::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace zolvex::script
