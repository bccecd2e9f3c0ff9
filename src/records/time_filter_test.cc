#include "records/time_filter.h"

#include <gtest/gtest.h>

namespace zolvex::records {
namespace {

using nlohmann::json;

TEST(ReadTimeTextsTest, AcceptsOnlyLocalDateTimesInsideATimeOperatorObject) {
  struct Case {
    const char* name;
    json filter;
    bool ok;
    json after;  // the filter once read (when ok)
  };
  const Case cases[] = {
      {"a range of date-times",
       {{"time", {{"$gte", "2024-03-05 00:00:00"}, {"$lt", "2024-03-06 00:00:00"}}}},
       true,
       {{"time", {{"$gte", "2024-03-05 00:00:00"}, {"$lt", "2024-03-06 00:00:00"}}}}},
      // The shared time-text rule would take this one; the listing does not.
      {"a T separator", {{"time", {{"$gte", "2024-03-05T00:00:00"}}}}, false, {}},
      {"a date alone", {{"time", {{"$lt", "2024-03-05"}}}}, false, {}},
      // Relative words are the store's business, but not inside an operator object here.
      {"a relative word in an operator", {{"time", {{"$gte", "nowinstant d"}}}}, false, {}},
      {"no real date", {{"time", {{"$gte", "2024-02-30 00:00:00"}}}}, false, {}},
      {"a plain text is left to the store", {{"time", "今天"}}, true, {{"time", "今天"}}},
      {"non-text operands are left alone",
       {{"time", {{"$exists", true}, {"$gte", 5}}}},
       true,
       {{"time", {{"$exists", true}, {"$gte", 5}}}}},
      {"other columns are not read",
       {{"createTime", {{"$gte", "yesterday"}}}},
       true,
       {{"createTime", {{"$gte", "yesterday"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json filter = c.filter;
    Status read = ReadTimeTexts(filter);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(filter, c.after);
  }
}

}  // namespace
}  // namespace zolvex::records
