#pragma once

// Small helpers over the JavaScriptCore C API: owned strings, texts of values and exceptions, and
// the conversion between JSON values and engine values. Internal to the script module.

#include <JavaScriptCore/JavaScript.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace zolvex::script {

// An engine string owned by this handle (released on destruction).
class JsString {
 public:
  explicit JsString(std::string_view utf8);
  explicit JsString(JSStringRef adopted) : ref_(adopted) {}
  ~JsString();
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;
  JsString(JsString&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }

  JSStringRef get() const { return ref_; }
  // Hands the reference over to the caller, who releases it.
  JSStringRef Release() { return std::exchange(ref_, nullptr); }

 private:
  JSStringRef ref_ = nullptr;
};

std::string ToUtf8(JSStringRef string);

// The text of any value as String(value) gives it ("Error: message" for an error object), plus the
// line where an error object says it was raised.
std::string ValueText(JSContextRef ctx, JSValueRef value);

// A plain error with the text of a thrown value.
Error ExceptionError(JSContextRef ctx, JSValueRef exception);

// JSON into an engine value: primitives directly, objects and arrays through the JSON parser.
JSValueRef FromJson(JSContextRef ctx, const nlohmann::json& value);

// An engine value as JSON: undefined, functions and symbols become null, numbers that are whole
// and exact become integers, objects and arrays go through JSON.stringify (a throwing toJSON
// fails). NaN and infinities become null as JSON.stringify makes them.
Result<nlohmann::json> ToJson(JSContextRef ctx, JSValueRef value);

// Reads a property; undefined when absent.
JSValueRef GetProperty(JSContextRef ctx, JSObjectRef object, const char* name);
// Defines a property (writable, enumerable, configurable); false when the engine refused.
bool SetProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value);
// Throws a new Error object with `message` from a native function.
JSValueRef Throw(JSContextRef ctx, JSValueRef* exception, std::string_view message);

}  // namespace zolvex::script
