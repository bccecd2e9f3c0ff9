#include "http/redact.h"

#include <gtest/gtest.h>

namespace zolvex::http {
namespace {

TEST(RedactedTargetTest, HidesTheTokenParameterAndKeepsTheRest) {
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"/driver/driver/list", "/driver/driver/list"},
      {"/driver/x?token=abc.def.ghi", "/driver/x?token=REDACTED"},
      {"/driver/x?a=1&token=Bearer%20abc&b=2", "/driver/x?a=1&token=REDACTED&b=2"},
      // Every spelling that GetToken would read as "token", and repeated parameters.
      {"/x?%74oken=abc&TOKEN=def&token=ghi", "/x?%74oken=REDACTED&TOKEN=REDACTED&token=REDACTED"},
      {"/x?token", "/x?token=REDACTED"},
      // Names that merely contain the word are not credentials.
      {"/x?tokens=1&mytoken=2&a=token", "/x?tokens=1&mytoken=2&a=token"},
      {"/x?&&token=a&", "/x?&&token=REDACTED&"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedTarget(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace zolvex::http
