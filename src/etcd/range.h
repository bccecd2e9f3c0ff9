#pragma once

// Key ranges of etcd requests: [key, range_end) with "\0" as the end meaning "no upper bound".

#include <string>
#include <string_view>

namespace zolvex::etcd {

// The range end that makes [prefix, end) hold exactly the keys beginning with `prefix`: the prefix
// with its last byte below 0xff incremented and what follows it dropped; "\0" (every key) for an
// empty prefix or one made only of 0xff bytes.
std::string PrefixEnd(std::string_view prefix);

}  // namespace zolvex::etcd
