#pragma once

// The native objects every interpreter gets beside the libraries: `apilib` (SleepMill), `logger`
// and `console` (lines in the service log), `crc` (checksums over buffer objects). Internal to
// the script module.

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <span>

#include "common/error.h"

namespace zolvex::script {

// Defines the objects on the interpreter's global object. Fails with "添加脚本执行器内置函数
// <object>.<name> 失败, <text>" when the engine refuses one.
Status InstallBuiltins(JSGlobalContextRef ctx);

// The bytes of a buffer object (its "buffer" ArrayBuffer, "offset" or else "byteOffset", and
// "length"), valid while the object lives and the script does not resize it. Errors 100040007
// (not an object), 100040008 (no "buffer"), 100040009 ("buffer" not an ArrayBuffer), 100040010
// (offset or length outside it).
Result<std::span<const std::uint8_t>> BufferBytes(JSContextRef ctx, JSValueRef value);

}  // namespace zolvex::script
