/*
 * Declares the readers that turn row columns into record fields, and the template for the way
 * back.
 */
#pragma once

// Reading and writing record fields as row values.

#include <optional>
#include <string>
#include <string_view>

#include "store/value.h"

namespace zolvex::records {

std::optional<std::string> OptText(const store::Row& row, std::string_view column);
std::string Text(const store::Row& row, std::string_view column);
std::optional<bool> OptBool(const store::Row& row, std::string_view column);
std::optional<store::Timestamp> OptTime(const store::Row& row, std::string_view column);

// An unset optional becomes monostate, which the readers above give back as nullopt.
template <class T>
store::Value Of(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return store::Value(*v);
}

}  // namespace zolvex::records
