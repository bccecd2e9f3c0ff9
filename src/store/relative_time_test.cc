/*
 * Checks how relative time texts resolve against a given clock and how a filter is rewritten with
 * the results. One table-driven test compares ranges and instants; two more pin the difference
 * between a text that is no form (success holding nullopt) and a form whose number cannot be read
 * (an error). The last runs the in-place rewrite over a nested filter and collects what it
 * reports. Current times are written as local texts, so the outcome depends on the process time
 * zone, which the suite setup fixes before the first test.
 */
#include "store/relative_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/local_time.h"

namespace zolvex::store {
namespace {

using nlohmann::json;

class RelativeTimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In POSIX notation the offset counts westward, so "CST-8" is eight hours ahead of UTC. It has
    // no daylight saving, so each local day here has 24 hours.
    setenv("TZ", "CST-8", 1);
    // setenv changes just the environment; tzset makes the C library take over the new zone.
    tzset();
  }
  // Dereferences the parse result unchecked, so `text` must be a local time that ParseLocal reads.
  static Timestamp At(const char* text) { return *ParseLocal(text); }
};

// The end is exclusive: a day ends at the next midnight, and neighbouring ranges meet without
// sharing an instant.
json Range(const char* start, const char* end) { return json{{"$gte", start}, {"$lt", end}}; }

TEST_F(RelativeTimeTest, FormsDenoteTheirRangesAndInstants) {
  struct Case {
    const char* now;
    const char* text;
    json want;
  };
  // Several dates sit on edges: 2024 is a leap year, so the day before March 1 is February 29. May
  // 20 lies in the quarter from April 1, so one quarter back runs from January 1 to April 1.
  const Case cases[] = {
      // Fixed words: whole local days and Monday-based weeks.
      {"2024-03-06 14:25:10", "今天", Range("2024-03-06 00:00:00", "2024-03-07 00:00:00")},
      {"2024-03-01 14:25:10", "昨天", Range("2024-02-29 00:00:00", "2024-03-01 00:00:00")},
      {"2024-12-31 14:25:10", "明天", Range("2025-01-01 00:00:00", "2025-01-02 00:00:00")},
      // Sunday is the seventh day of the week.
      {"2024-03-10 09:00:00", "本周", Range("2024-03-04 00:00:00", "2024-03-11 00:00:00")},
      {"2024-03-06 09:00:00", "上周", Range("2024-02-26 00:00:00", "2024-03-04 00:00:00")},
      // Years are twelve months from the first day of the current month.
      {"2024-03-06 09:00:00", "今年", Range("2024-03-01 00:00:00", "2025-03-01 00:00:00")},
      {"2024-03-06 09:00:00", "去年", Range("2023-03-01 00:00:00", "2024-03-01 00:00:00")},
      {"2024-03-06 09:00:00", "明年", Range("2025-03-01 00:00:00", "2026-03-01 00:00:00")},
      // "前"/"后": whole units before/after the current one, or from now with "当前".
      {"2024-03-06 14:25:10", "前2时", Range("2024-03-06 12:00:00", "2024-03-06 14:00:00")},
      {"2024-03-06 14:25:10", "前2时当前", Range("2024-03-06 12:25:10", "2024-03-06 14:25:10")},
      {"2024-03-06 14:25:10", "前3天", Range("2024-03-03 00:00:00", "2024-03-06 00:00:00")},
      {"2024-03-06 14:25:10", "后1月", Range("2024-03-01 00:00:00", "2024-04-01 00:00:00")},
      {"2024-03-06 14:25:10", "后10分当前", Range("2024-03-06 14:25:10", "2024-03-06 14:35:10")},
      {"2024-05-20 14:25:10", "前1季度", Range("2024-01-01 00:00:00", "2024-04-01 00:00:00")},
      {"2024-03-06 14:25:10", "前30秒", Range("2024-03-06 14:24:40", "2024-03-06 14:25:10")},
      {"2024-03-06 14:25:10", "前1周", Range("2024-02-26 00:00:00", "2024-03-04 00:00:00")},
      {"2024-03-06 14:25:10", "前1年", Range("2023-01-01 00:00:00", "2024-01-01 00:00:00")},
      // "now" forms.
      {"2024-03-06 14:25:10", "now d", Range("2024-03-06 00:00:00", "2024-03-07 00:00:00")},
      {"2024-03-06 14:25:10", "now -2 h", Range("2024-03-06 12:25:10", "2024-03-06 14:25:10")},
      {"2024-03-06 14:25:10", "now +1 M", Range("2024-03-06 14:25:10", "2024-04-06 14:25:10")},
      // A first word other than "now" starts at the unit's start.
      {"2024-03-06 14:25:10", "now/h -2 h", Range("2024-03-06 12:00:00", "2024-03-06 14:00:00")},
      // Month steps clamp to the last day of a shorter month.
      {"2024-01-31 10:00:00", "now +1 M", Range("2024-01-31 10:00:00", "2024-02-29 10:00:00")},
      // Instants.
      {"2024-03-06 14:25:10", "nowinstant d", json("2024-03-06 00:00:00")},
      {"2024-03-06 14:25:10", "nowinstant s", json("2024-03-06 14:25:10")},
      {"2024-03-06 14:25:10", "nowinstant -1 d", json("2024-03-05 00:00:00")},
      {"2024-03-06 14:25:10", "nowinstant +5 s", json("2024-03-06 14:25:15")},
      {"2024-05-20 14:25:10", "nowinstant Q", json("2024-04-01 00:00:00")},
  };
  for (const auto& c : cases) {
    auto got = ResolveRelativeTime(c.text, At(c.now));
    // Two layers are unwrapped: the result must hold no error, then the optional inside must hold
    // a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    ASSERT_TRUE(got->has_value()) << c.text;
    EXPECT_EQ(**got, c.want) << c.text << " at " << c.now;
  }
}

TEST_F(RelativeTimeTest, OtherTextsAreNoForm) {
  // Near misses count as no form: a bare "now", an unknown unit, a doubled space, or text after a
  // fixed word.
  for (const char* text : {"2024-03-06 00:00:00", "abc", "now", "now x", "now(+1 d)", "前",
                           "nowinstant", "now  d", "今天吧"}) {
    auto got = ResolveRelativeTime(text, At("2024-03-06 14:25:10"));
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_FALSE(got->has_value()) << text;
  }
}

TEST_F(RelativeTimeTest, UnreadableNumberIsAnError) {
  // "后天" has the shape of "后" + number + "天" with the number empty, so it is an error and not a
  // fixed word.
  for (const char* text : {"前x天", "后天", "now +x d", "nowinstant -y h"}) {
    auto got = ResolveRelativeTime(text, At("2024-03-06 14:25:10"));
    EXPECT_FALSE(got.has_value()) << text;
  }
  auto got = ResolveRelativeTime("前x天", At("2024-03-06 14:25:10"));
  EXPECT_EQ(got.error().Text(), "parsing \"x\": invalid syntax");
}

TEST_F(RelativeTimeTest, ExpandsTimeKeysWhereTheFilterAllows) {
  json filter = json::parse(R"({
    "time": "今天",
    "createTime": {"$lt": "nowinstant d", "$gte": 5},
    "name": "今天",
    "$or": [{"updateTime": "今天", "x": "今天"}, {"$and": [{"endTime": "nowinstant d"}]}, "今天"],
    "startTime": "前x天"
  })");
  std::vector<std::string> errors;
  ExpandRelativeTimes(filter, At("2024-03-06 14:25:10"),
                      [&](const Error& e) { errors.push_back(e.Text()); });
  json day = Range("2024-03-06 00:00:00", "2024-03-07 00:00:00");
  EXPECT_EQ(filter["time"], day);
  EXPECT_EQ(filter["createTime"], (json{{"$lt", "2024-03-06 00:00:00"}, {"$gte", 5}}));
  EXPECT_EQ(filter["name"], "今天");  // not a time key
  EXPECT_EQ(filter["$or"][0]["updateTime"], day);
  EXPECT_EQ(filter["$or"][0]["x"], "今天");
  EXPECT_EQ(filter["$or"][1]["$and"][0]["endTime"], "2024-03-06 00:00:00");
  EXPECT_EQ(filter["$or"][2], "今天");
  EXPECT_EQ(filter["startTime"], "前x天");  // left unchanged, reported
  // One report in total: the texts under "name" and "x" and the bare text inside "$or" are passed
  // over silently.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace zolvex::store
