#include "etcd/range.h"

#include <gtest/gtest.h>

namespace zolvex::etcd {
namespace {

TEST(PrefixEndTest, CoversExactlyTheKeysBeginningWithThePrefix) {
  struct Case {
    std::string prefix;
    std::string end;
  };
  const Case cases[] = {
      {"/a/", "/a0"},                      // last byte incremented
      {"a", "b"},                          // single byte
      {std::string("a\xff", 2), "b"},      // trailing 0xff dropped, then incremented
      {std::string("a\xff\xff", 3), "b"},  // several trailing 0xff
      {std::string("\xff\xff", 2), std::string(1, '\0')},  // nothing to increment: no upper bound
      {"", std::string(1, '\0')},                          // empty prefix: every key
      {std::string("a\0", 2), std::string("a\x01", 2)},    // an embedded NUL is an ordinary byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefixEnd(c.prefix), c.end) << "prefix of " << c.prefix.size() << " bytes";
  }
}

}  // namespace
}  // namespace zolvex::etcd
