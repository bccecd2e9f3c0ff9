/*
 * Reads typed fields out of a store row. A missing column, a NULL and a value of an unsuitable
 * type give the same nullopt, and Text turns that into an empty string.
 */
#include "records/row_values.h"

namespace zolvex::records {

std::optional<std::string> OptText(const store::Row& row, std::string_view column) {
  const store::Value* v = store::FindValue(row, column);
  if (!v || store::IsNull(*v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  // Integers and booleans are turned into text, so 42 reads as "42"; a double or a timestamp ends
  // in nullopt.
  if (const auto* n = std::get_if<std::int64_t>(v)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(v)) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::string Text(const store::Row& row, std::string_view column) {
  return OptText(row, column).value_or(std::string());
}

std::optional<bool> OptBool(const store::Row& row, std::string_view column) {
  const store::Value* v = store::FindValue(row, column);
  if (!v) return std::nullopt;
  if (const auto* b = std::get_if<bool>(v)) return *b;
  // Accepts a boolean held as an integer: 0 is false, 1 is true.
  if (const auto* n = std::get_if<std::int64_t>(v)) return *n != 0;
  return std::nullopt;
}

std::optional<store::Timestamp> OptTime(const store::Row& row, std::string_view column) {
  const store::Value* v = store::FindValue(row, column);
  if (!v) return std::nullopt;
  if (const auto* t = std::get_if<store::Timestamp>(v)) return *t;
  return std::nullopt;
}

}  // namespace zolvex::records
