/*
 * Turns a key prefix into the exclusive end of its range, working from the last byte.
 */
#include "etcd/range.h"

namespace zolvex::etcd {

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Unsigned, since a signed char would compare below 0xff for every byte.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

}  // namespace zolvex::etcd
