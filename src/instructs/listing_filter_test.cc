// The record-id filter of the instruct listings and the reading of a driver's status line.

#include "instructs/listing_filter.h"

#include <gtest/gtest.h>

#include "instructs/driver_instruct_log.h"

namespace zolvex::instructs {
namespace {

using nlohmann::json;

// Each case is compared as a whole document, so a key the filter does not handle, such as "user",
// has to come through unchanged.
TEST(MatchRecordIdsTest, TurnsRecordIdsIntoSubstringMatchesOnTheStoredList) {
  struct Case {
    const char* name;
    json filter;
    json after;
  };
  const Case cases[] = {
      {"tableData", {{"tableData", "r1"}}, {{"tableData", {{"$regex", "r1"}}}}},
      {"tableDataId", {{"tableDataId", "r1"}}, {{"tableData", {{"$regex", "r1"}}}}},
      {"tableDataId wins over tableData",
       {{"tableData", "a"}, {"tableDataId", "b"}, {"user", "u"}},
       {{"tableData", {{"$regex", "b"}}}, {"user", "u"}}},
      {"neither", {{"user", "u"}}, {{"user", "u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and MatchRecordIds edits its argument in place, so each run works on a
    // copy.
    json filter = c.filter;
    MatchRecordIds(filter);
    EXPECT_EQ(filter, c.after);
  }
}

// A complete line fills the four fields, and the unknown key "extra" does not make it fail.
TEST(LogFromJsonTest, ReadsAReportedLineAndRefusesWrongTypes) {
  auto line =
      Log::FromJson(R"({"serialNo":"s1","status":"ok","time":1709618829000,"desc":"d","extra":1})");
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(line->serial_no, "s1");
  EXPECT_EQ(line->status, "ok");
  EXPECT_EQ(line->time, 1709618829000);
  EXPECT_EQ(line->desc, "d");

  // A null "time" reads as absent, not as a wrong type, and "status" and "desc" may be missing.
  auto bare = Log::FromJson(R"({"serialNo":"s1","time":null})");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(bare->time.has_value());

  // In turn: no JSON, an array instead of an object, a numeric serial, a time given as text, a
  // fractional time.
  for (const char* bad :
       {"not json", "[1]", R"({"serialNo":1})", R"({"time":"1709618829000"})", R"({"time":1.5})"}) {
    EXPECT_FALSE(Log::FromJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace zolvex::instructs
