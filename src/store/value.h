#pragma once

// The values a row carries between the store and the record descriptors. A row is an ordered list
// of column -> value; a null value is SQL NULL (an absent optional field).

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zolvex::store {

// A date-time at second precision, read and written as local wall-clock time.
using Timestamp = std::chrono::sys_seconds;

using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Timestamp>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

struct Field {
  std::string column;
  Value value;

  bool operator==(const Field&) const = default;
};
using Row = std::vector<Field>;

// The value of `column` in `row`, or nullptr when the row has no such column.
const Value* FindValue(const Row& row, std::string_view column);

}  // namespace zolvex::store
