/*
 * Implements the native functions that scripts call and hangs them on an interpreter's global
 * object. InstallBuiltins builds one object after another through DefineObject and stops at the
 * first failure. At run time JavaScriptCore calls the callbacks with raw values; they convert
 * these, do the work and hand back a value, or raise a script exception through Engine::Raise. The
 * crc callbacks share one path: BufferBytes finds the bytes, Polynomial reads the second argument
 * where one is needed, and the sum runs over the bytes in place.
 */
#include "script/builtins.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "log/log.h"
#include "script/crc.h"
#include "script/engine.h"
#include "script/js_value.h"
#include "script/runner.h"

namespace zolvex::script {
namespace {

using Callback = JSObjectCallAsFunctionCallback;

// ---- logger and console ------------------------------------------------------------------------

// The arguments as one line: texts as they are, objects and arrays as JSON, others as String().
std::string LogLine(JSContextRef ctx, size_t argc, const JSValueRef argv[]) {
  // The arguments are joined by single spaces: "a" and {x: 1} give a {"x":1}.
  std::string line;
  for (size_t i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    // Functions are objects to JavaScriptCore too, so they are excluded here and logged as text.
    // An object that ToJson can't convert also falls through to the text form.
    if (JSValueIsObject(ctx, argv[i]) &&
        !JSObjectIsFunction(ctx, JSValueToObject(ctx, argv[i], nullptr))) {
      if (auto json = ToJson(ctx, argv[i])) {
        // Indent -1 keeps the JSON on one line. The replace handler substitutes invalid UTF-8,
        // where the default one would throw out of a callback called by the engine.
        line += json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        continue;
      }
    }
    line += ValueText(ctx, argv[i]);
  }
  return line;
}

// The level is a template argument because a JavaScriptCore callback is a plain function pointer
// with no room for extra data; each level gets a function of its own.
template <log::Level kLevel>
JSValueRef LogCallback(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef*) {
  // Checked first so that a disabled level doesn't pay for formatting the arguments.
  if (log::Enabled(kLevel)) {
    Engine::Entry* entry = Engine::Current();
    log::Write(kLevel, entry != nullptr ? entry->RunCtx() : Ctx(), LogLine(ctx, argc, argv));
  }
  return JSValueMakeUndefined(ctx);
}

// ---- apilib ------------------------------------------------------------------------------------

JSValueRef SleepMill(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                     const JSValueRef argv[], JSValueRef* exception) {
  // With no exception slot, an argument that can't be converted just becomes NaN and falls under
  // the no-pause rule below; the text "250" converts to 250.
  double ms = argc > 0 ? JSValueToNumber(ctx, argv[0], nullptr) : 0;
  if (!(ms > 0)) return JSValueMakeUndefined(ctx);  // NaN, zero, negative: no pause
  // Caps the pause at one day, 86,400,000 ms. This also turns Infinity into a finite value and
  // keeps the cast to the clock's duration in range.
  constexpr double kDayMs = 24.0 * 3600 * 1000;
  auto duration = std::chrono::duration_cast<Engine::Clock::duration>(
      std::chrono::duration<double, std::milli>(std::min(ms, kDayMs)));
  // A sleep that ends with an error becomes an exception in the script instead of a silent early
  // return.
  if (auto slept = Engine::Sleep(duration); !slept) {
    return Engine::Raise(ctx, exception, std::move(slept.error()));
  }
  return JSValueMakeUndefined(ctx);
}

// ---- crc ---------------------------------------------------------------------------------------

std::optional<std::uint64_t> Polynomial(JSContextRef ctx, size_t argc, const JSValueRef argv[]) {
  // An empty result means missing or unusable, and Checksum turns it into a script error.
  if (argc < 2) return std::nullopt;
  JSValueRef value = argv[1];
  // BigInt is needed for wide polynomials: a number is exact only up to 2^53, so
  // 0xC96C5795D7870F42 would be rounded.
  if (JSValueIsBigInt(ctx, value)) {
    JSValueRef exception = nullptr;
    std::uint64_t polynomial = JSValueToUInt64(ctx, value, &exception);
    if (exception != nullptr) return std::nullopt;
    return polynomial;
  }
  // Numeric text is refused rather than converted.
  if (!JSValueIsNumber(ctx, value)) return std::nullopt;
  double number = JSValueToNumber(ctx, value, nullptr);
  constexpr double kTwo64 = 18446744073709551616.0;
  // Accepts -2^63 up to but not including 2^64. Converting a double outside the integer's range is
  // undefined in C++, so this must come before the casts, which drop any fraction.
  if (!std::isfinite(number) || number < -kTwo64 / 2 || number >= kTwo64) return std::nullopt;
  // Negative numbers go through the signed type to keep their two's complement bits. Script bit
  // operations give signed 32-bit results: 0xEDB88320 | 0 is -306674912, whose low 32 bits are
  // 0xEDB88320 again.
  if (number < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
  return static_cast<std::uint64_t>(number);
}

// The checksum functions share their argument handling; `Sum` computes over the bytes.
template <class Sum>
JSValueRef Checksum(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exception,
                    bool needs_polynomial, Sum sum) {
  // A missing argument is passed on as undefined and so fails as a non-object. The data is checked
  // before the polynomial, so its error wins when both are bad.
  auto bytes = BufferBytes(ctx, argc > 0 ? argv[0] : JSValueMakeUndefined(ctx));
  if (!bytes) {
    std::string text = fmt::format("data 参数不是有效的 Buffer 对象, {}", bytes.error().Text());
    return Engine::Raise(ctx, exception, WrapText(bytes.error(), std::move(text)));
  }
  std::optional<std::uint64_t> polynomial;
  if (needs_polynomial) {
    polynomial = Polynomial(ctx, argc, argv);
    if (!polynomial) return Engine::Raise(ctx, exception, Error("无效的二项式"));
  }
  // Sums are widened to 64 bits. Those of 16 and 32 bits therefore stay plain numbers, while
  // checksum64 may give a number or a BigInt depending on the value.
  std::uint64_t value = sum(*bytes, polynomial.value_or(0));
  // Numbers hold integers exactly up to 2^53; larger 64-bit sums are handed back as BigInt.
  if (value > (std::uint64_t{1} << 53)) return JSBigIntCreateWithUInt64(ctx, value, exception);
  return JSValueMakeNumber(ctx, static_cast<double>(value));
}

JSValueRef Crc16(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                 JSValueRef* exception) {
  return Checksum(ctx, argc, argv, exception, true, [](auto bytes, std::uint64_t polynomial) {
    // The cast keeps the low 16 bits, so 0x18005 counts as 0x8005.
    return std::uint64_t{Checksum16(bytes, static_cast<std::uint16_t>(polynomial))};
  });
}

JSValueRef Crc32(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                 JSValueRef* exception) {
  return Checksum(ctx, argc, argv, exception, true, [](auto bytes, std::uint64_t polynomial) {
    return std::uint64_t{Checksum32(bytes, static_cast<std::uint32_t>(polynomial))};
  });
}

JSValueRef Crc64(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                 JSValueRef* exception) {
  return Checksum(ctx, argc, argv, exception, true, [](auto bytes, std::uint64_t polynomial) {
    return Checksum64(bytes, polynomial);
  });
}

JSValueRef CrcModbus(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                     const JSValueRef argv[], JSValueRef* exception) {
  // No polynomial is asked for, so a second argument from the script is ignored.
  return Checksum(ctx, argc, argv, exception, false,
                  [](auto bytes, std::uint64_t) { return std::uint64_t{ChecksumModbus(bytes)}; });
}

// ---- installation ------------------------------------------------------------------------------

struct Function {
  const char* name;
  Callback callback;
};

Status DefineObject(JSGlobalContextRef ctx, const char* object_name,
                    std::initializer_list<Function> functions) {
  // The object is filled before it is attached to the global object, so a failure on one of its
  // functions leaves no half-filled object visible to scripts.
  JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
  for (const Function& function : functions) {
    JsString name(function.name);
    JSObjectRef value = JSObjectMakeFunctionWithCallback(ctx, name.get(), function.callback);
    if (!SetProperty(ctx, object, function.name, value)) {
      return Fail(Errorf("添加脚本执行器内置函数 {}.{} 失败, {}", object_name, function.name,
                         "the engine refused the property"));
    }
  }
  if (!SetProperty(ctx, JSContextGetGlobalObject(ctx), object_name, object)) {
    return Fail(Errorf("添加脚本执行器内置函数 {} 失败, {}", object_name,
                       "the engine refused the property"));
  }
  return {};
}

}  // namespace

// Returns a view into the script's memory, not a copy. An ArrayBuffer passed directly fails with
// kCodeNoBuffer, because it has no "buffer" property of its own; scripts pass a typed array or a
// similar object.
Result<std::span<const std::uint8_t>> BufferBytes(JSContextRef ctx, JSValueRef value) {
  if (!JSValueIsObject(ctx, value)) return Fail(FailWithCode(kCodeNotObject, "参数格式非Object"));
  JSObjectRef object = JSValueToObject(ctx, value, nullptr);
  JSValueRef buffer = GetProperty(ctx, object, "buffer");
  // Only undefined counts as missing; a null "buffer" fails the type check below instead.
  if (JSValueIsUndefined(ctx, buffer)) return Fail(FailWithCode(kCodeNoBuffer, "未找到buffer"));
  if (JSValueGetTypedArrayType(ctx, buffer, nullptr) != kJSTypedArrayTypeArrayBuffer) {
    return Fail(FailWithCode(kCodeNotArrayBuffer, "参数格式非arrayBuffer"));
  }
  JSObjectRef array_buffer = JSValueToObject(ctx, buffer, nullptr);
  JSValueRef exception = nullptr;
  auto* data = static_cast<const std::uint8_t*>(
      JSObjectGetArrayBufferBytesPtr(ctx, array_buffer, &exception));
  // Kept as a double so that the range check can compare it with script numbers without integer
  // wrap-around.
  double size = static_cast<double>(JSObjectGetArrayBufferByteLength(ctx, array_buffer, nullptr));

  // A Node-style Buffer is a Uint8Array, which says where it starts as "byteOffset".
  auto number = [&](const char* name) -> std::optional<double> {
    // A property that isn't a number counts as absent, so the fallback applies.
    JSValueRef v = GetProperty(ctx, object, name);
    if (!JSValueIsNumber(ctx, v)) return std::nullopt;
    return JSValueToNumber(ctx, v, nullptr);
  };
  double offset = number("offset").or_else([&] { return number("byteOffset"); }).value_or(0);
  // Without a length the view runs to the end: size 10 and offset 4 give 6. Offset 12 gives -2,
  // which the next check refuses.
  double length = number("length").value_or(size - offset);
  // Written as a negated condition so that NaN fails too. With size 10, offset 4 and length 7 add
  // up to 11 and are refused, as are fractions.
  if (!(offset >= 0 && length >= 0 && offset + length <= size) || std::trunc(offset) != offset ||
      std::trunc(length) != length) {
    auto data_fields = std::make_shared<const nlohmann::json>(
        nlohmann::json{{"offset", offset}, {"length", length}});
    return Fail(NewResponse(400, kCodeOutOfRange, data_fields,
                            "offset {} 或 length {} 超出 buffer 大小",
                            static_cast<long long>(offset), static_cast<long long>(length)));
  }
  // Must precede the null check: an empty ArrayBuffer may have no data pointer, and empty data is
  // valid input.
  if (length == 0) return std::span<const std::uint8_t>();
  if (data == nullptr) return Fail(FailWithCode(kCodeNotArrayBuffer, "参数格式非arrayBuffer"));
  return std::span<const std::uint8_t>(data + static_cast<std::size_t>(offset),
                                       static_cast<std::size_t>(length));
}

// Objects defined before a failure stay on the global object, so after an error the interpreter
// may be partly equipped.
Status InstallBuiltins(JSGlobalContextRef ctx) {
  if (auto s = DefineObject(ctx, "apilib", {{"SleepMill", &SleepMill}}); !s) return s;
  if (auto s = DefineObject(ctx, "logger",
                            {{"Debug", &LogCallback<log::Level::kDebug>},
                             {"Info", &LogCallback<log::Level::kInfo>},
                             {"Warn", &LogCallback<log::Level::kWarn>},
                             {"Error", &LogCallback<log::Level::kError>}});
      !s) {
    return s;
  }
  if (auto s = DefineObject(ctx, "console",
                            {{"log", &LogCallback<log::Level::kInfo>},
                             {"info", &LogCallback<log::Level::kInfo>},
                             {"debug", &LogCallback<log::Level::kDebug>},
                             {"warn", &LogCallback<log::Level::kWarn>},
                             {"error", &LogCallback<log::Level::kError>}});
      !s) {
    return s;
  }
  return DefineObject(ctx, "crc",
                      {{"checksum16", &Crc16},
                       {"checksum32", &Crc32},
                       {"checksum64", &Crc64},
                       {"checksumModbus", &CrcModbus}});
}

}  // namespace zolvex::script
