/*
 * Moves text, errors and JSON between C++ and the engine. Strings are copied in both directions,
 * so a result never points into engine memory. Scalars are converted one by one, while objects and
 * arrays travel as JSON text that the other side parses. Reading a property, taking a value's text
 * or serialising an object can run script code, so a caller that enforces limits checks its Entry
 * again afterwards, as Interpreter::Call does after ToJson.
 */
#include "script/js_value.h"

#include <cmath>
#include <vector>

namespace zolvex::script {

JsString::JsString(std::string_view utf8) {
  // The engine copies the text; a view needs its terminating zero first.
  std::string copy(utf8);
  ref_ = JSStringCreateWithUTF8CString(copy.c_str());
}

// `ref_` is null after a move or a Release, when the reference belongs to someone else.
JsString::~JsString() {
  if (ref_ != nullptr) JSStringRelease(ref_);
}

// Allocates for the longest possible encoding, then cuts to what was written: "é" writes 3 bytes,
// two of text and the zero, so the result has size 2. The caller keeps its reference to `string`.
std::string ToUtf8(JSStringRef string) {
  std::size_t capacity = JSStringGetMaximumUTF8CStringSize(string);
  std::string out(capacity, '\0');
  std::size_t written = JSStringGetUTF8CString(string, out.data(), capacity);
  out.resize(written > 0 ? written - 1 : 0);  // the count includes the terminating zero
  return out;
}

std::string ValueText(JSContextRef ctx, JSValueRef value) {
  if (value == nullptr) return "undefined";
  JSValueRef ignored = nullptr;
  JSStringRef text = JSValueToStringCopy(ctx, value, &ignored);
  if (text == nullptr) return "(a value without a text)";
  std::string out = ToUtf8(text);
  JSStringRelease(text);
  if (JSValueIsObject(ctx, value)) {
    JSObjectRef object = JSValueToObject(ctx, value, nullptr);
    JSValueRef line = GetProperty(ctx, object, "line");
    if (JSValueIsNumber(ctx, line)) {
      out += " (line " +
             std::to_string(static_cast<long long>(JSValueToNumber(ctx, line, nullptr))) + ")";
    }
  }
  return out;
}

Error ExceptionError(JSContextRef ctx, JSValueRef exception) {
  return Error(ValueText(ctx, exception));
}

JSValueRef FromJson(JSContextRef ctx, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return JSValueMakeNull(ctx);
    case nlohmann::json::value_t::boolean:
      return JSValueMakeBoolean(ctx, value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      // Script numbers are doubles, so integers beyond 2^53 are rounded: 9007199254740993 arrives
      // as 9007199254740992.
      return JSValueMakeNumber(ctx, static_cast<double>(value.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return JSValueMakeNumber(ctx, static_cast<double>(value.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return JSValueMakeNumber(ctx, value.get<double>());
    case nlohmann::json::value_t::string: {
      JsString text(value.get_ref<const std::string&>());
      return JSValueMakeString(ctx, text.get());
    }
    default: {
      // The `replace` handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise
      // throw.
      JsString text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      JSValueRef parsed = JSValueMakeFromJSONString(ctx, text.get());
      return parsed != nullptr ? parsed : JSValueMakeNull(ctx);
    }
  }
}

namespace {

nlohmann::json NumberJson(double number) {
  if (!std::isfinite(number)) return nullptr;
  // Whole numbers within the exact range of a double are integers, as a script means them.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // 3.0 becomes the integer 3 and 2.5 stays a double. 1e300 is whole too but stays a double: the
  // bound keeps out values that would overflow the cast.
  if (std::trunc(number) == number && std::fabs(number) <= kExact) {
    return static_cast<std::int64_t>(number);
  }
  return number;
}

}  // namespace

Result<nlohmann::json> ToJson(JSContextRef ctx, JSValueRef value) {
  switch (JSValueGetType(ctx, value)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
    case kJSTypeSymbol:
      return nullptr;
    case kJSTypeBoolean:
      return JSValueToBoolean(ctx, value);
    case kJSTypeNumber:
      return NumberJson(JSValueToNumber(ctx, value, nullptr));
    case kJSTypeString: {
      JSStringRef text = JSValueToStringCopy(ctx, value, nullptr);
      std::string out = ToUtf8(text);
      JSStringRelease(text);
      return out;
    }
    case kJSTypeBigInt: {
      // Exact as a 64-bit integer when it fits, else its decimal text.
      JSValueRef exception = nullptr;
      // Split by sign because neither 64-bit type covers both ends: -5n takes the signed path,
      // 18446744073709551615n fits only the unsigned one. One more than that, or anything below
      // INT64_MIN, falls through to the decimal text.
      if (JSValueCompareInt64(ctx, value, 0, &exception) == kJSRelationConditionLessThan) {
        if (JSValueCompareInt64(ctx, value, INT64_MIN, &exception) !=
            kJSRelationConditionLessThan) {
          return JSValueToInt64(ctx, value, &exception);
        }
      } else if (JSValueCompareUInt64(ctx, value, UINT64_MAX, &exception) !=
                 kJSRelationConditionGreaterThan) {
        return JSValueToUInt64(ctx, value, &exception);
      }
      JSStringRef text = JSValueToStringCopy(ctx, value, nullptr);
      std::string out = ToUtf8(text);
      JSStringRelease(text);
      return out;
    }
    case kJSTypeObject:
      break;
  }
  // Tested before serialising, so that a toJSON attached to a function is not called.
  if (JSObjectIsFunction(ctx, JSValueToObject(ctx, value, nullptr))) return nullptr;
  JSValueRef exception = nullptr;
  JSStringRef text = JSValueCreateJSONString(ctx, value, 0, &exception);
  // Besides a throwing toJSON, a cycle or a BigInt inside the object ends here, since
  // JSON.stringify throws on both.
  if (exception != nullptr) return Fail(ExceptionError(ctx, exception));
  if (text == nullptr) return nullptr;  // JSON.stringify gave undefined
  std::string json = ToUtf8(text);
  JSStringRelease(text);
  // With exceptions off, a text the parser rejects comes back as a discarded value, which becomes
  // an error below.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return Fail(Error("the handler's result is not valid JSON"));
  return parsed;
}

// Never returns null, so callers can test the type directly. A getter that throws is not reported
// either: the exception is dropped.
JSValueRef GetProperty(JSContextRef ctx, JSObjectRef object, const char* name) {
  JsString key(name);
  JSValueRef ignored = nullptr;
  JSValueRef value = JSObjectGetProperty(ctx, object, key.get(), &ignored);
  return value != nullptr ? value : JSValueMakeUndefined(ctx);
}

bool SetProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value) {
  JsString key(name);
  JSValueRef exception = nullptr;
  JSObjectSetProperty(ctx, object, key.get(), value, kJSPropertyAttributeNone, &exception);
  return exception == nullptr;
}

// The engine throws whatever a native callback leaves in `*exception`; the undefined returned here
// only lets the callback write `return Throw(...)`. Engine::Raise reads `*exception` back to
// recognise this error later.
JSValueRef Throw(JSContextRef ctx, JSValueRef* exception, std::string_view message) {
  JsString text(message);
  JSValueRef argument = JSValueMakeString(ctx, text.get());
  JSObjectRef error = JSObjectMakeError(ctx, 1, &argument, nullptr);
  if (exception != nullptr) *exception = error;
  return JSValueMakeUndefined(ctx);
}

}  // namespace zolvex::script
