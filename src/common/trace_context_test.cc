/*
 * Checks trace id extraction against a table of valid and malformed values, then checks that
 * generated ids have the right length, are accepted by the parser and differ between calls.
 */
#include "common/trace_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolvex {
namespace {

TEST(TraceContextTest, ReadsTheTraceIdOfAValidTraceparent) {
  struct Case {
    std::string value;
    // An empty optional means the value must be refused.
    std::optional<std::string> trace_id;
  };
  const std::string id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::vector<Case> cases = {
      {"00-" + id + "-00f067aa0ba902b7-01", id},
      // A later version may carry more fields; version 00 may not.
      {"01-" + id + "-00f067aa0ba902b7-01-extra", id},
      {"00-" + id + "-00f067aa0ba902b7-01-extra", std::nullopt},
      {"ff-" + id + "-00f067aa0ba902b7-01", std::nullopt},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", std::nullopt},
      {"00-" + id + "-0000000000000000-01", std::nullopt},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", std::nullopt},
      {"00-" + id + "-00f067aa0ba902b7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TraceIdFromTraceparent(c.value), c.trace_id) << c.value;
  }
  std::string fresh = NewTraceId();
  EXPECT_EQ(fresh.size(), 32u);
  // Feeding the new id back through the parser covers its digits and the rule against all zeros in
  // one step.
  EXPECT_TRUE(TraceIdFromTraceparent("00-" + fresh + "-00f067aa0ba902b7-01").has_value());
  EXPECT_NE(fresh, NewTraceId());
}

}  // namespace
}  // namespace zolvex
