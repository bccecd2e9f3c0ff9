#include "store/statement.h"

namespace zolvex::store {

Statement Finish(Fragment fragment) {
  Statement out;
  out.sql.reserve(fragment.text.size() + fragment.params.size() * 3);
  std::size_t n = 0;
  for (char c : fragment.text) {
    if (c == kPlaceholder) {
      out.sql += ":p" + std::to_string(++n);
    } else {
      out.sql += c;
    }
  }
  out.params = std::move(fragment.params);
  return out;
}

}  // namespace zolvex::store
