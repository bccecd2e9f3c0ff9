#pragma once

// Numeric conversion of a command parameter by the first entry of its definition's "form": clamp
// to the engineering range, map it onto the raw range, round, scale. Decimal arithmetic throughout
// (50 significant digits); a binary float appears only in the result.

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace zolvex::driver {

inline constexpr int kCodeValueAbsent = 130010020;  // "原始值为空"
inline constexpr int kCodeFormUnreadable = 130010021;
inline constexpr int kCodeNotANumber = 130010022;  // "值非数字"
inline constexpr int kCodeFixedNotInteger = 130010023;

// Converts `value` by `form` ({"type": "number", "tagValue": {"minValue", "maxValue", "minRaw",
// "maxRaw"}, "fixed", "mod"}). Integers are taken through a 64-bit float and floats as their
// shortest decimal text. The result is the 64-bit float nearest to the converted decimal.
//
// Errors (status 400): a null value, 130010020 "原始值为空"; a form that is not an object,
// 130010021; a value that is not a number, 130010022 "值非数字" (the caller keeps such a value
// as it is); a "fixed" text that is not an integer, 130010023.
Result<nlohmann::json> ConvertValue(const nlohmann::json& form, const nlohmann::json& value);

}  // namespace zolvex::driver
