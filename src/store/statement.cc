/*
 * Rewrites a fragment's marker bytes as numbered placeholders in one pass and hands its values
 * over in unchanged order.
 */
#include "store/statement.h"

#include <charconv>

namespace zolvex::store {

Statement Finish(Fragment fragment) {
  Statement out;
  // A marker that becomes ":p12" grows by three bytes, so this suffices through 99 values.
  out.sql.reserve(fragment.text.size() + fragment.params.size() * 3);
  std::size_t n = 0;
  for (char c : fragment.text) {
    if (c == kPlaceholder) {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, ++n).ptr;
      out.sql += ":p";
      out.sql.append(digits, end);
    } else {
      out.sql += c;
    }
  }
  out.params = std::move(fragment.params);
  out.origins = std::move(fragment.origins);
  return out;
}

}  // namespace zolvex::store
