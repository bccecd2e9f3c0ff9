#include "common/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace zolvex {
namespace {

using namespace std::chrono;

// POSIX zone rules, so the tests need no zone database.
constexpr const char* kShanghai = "CST-8";
constexpr const char* kUtc = "UTC0";
constexpr const char* kIndia = "IST-5:30";
constexpr const char* kNewfoundland = "NST3:30";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Sets TZ for one test and restores it afterwards.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TimePoint Utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
              nanoseconds fraction = nanoseconds::zero()) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + fraction;
}

struct FormatCase {
  const char* zone;
  TimePoint time;
  const char* rfc3339;
  const char* date_time;
};

TEST_F(TimeTextTest, FormatsInTheLocalZone) {
  const std::vector<FormatCase> cases = {
      {kShanghai, Utc(2024, 3, 5, 6, 7, 9), "2024-03-05T14:07:09+08:00", "2024-03-05 14:07:09"},
      // A zero offset is written "Z".
      {kUtc, Utc(2024, 3, 5, 6, 7, 9), "2024-03-05T06:07:09Z", "2024-03-05 06:07:09"},
      {kIndia, Utc(2024, 3, 5, 6, 7, 9), "2024-03-05T11:37:09+05:30", "2024-03-05 11:37:09"},
      {kNewfoundland, Utc(2024, 3, 5, 6, 7, 9), "2024-03-05T02:37:09-03:30", "2024-03-05 02:37:09"},
      // The offset follows the zone's summer time.
      {kNewYork, Utc(2024, 1, 15, 12, 0, 0), "2024-01-15T07:00:00-05:00", "2024-01-15 07:00:00"},
      {kNewYork, Utc(2024, 7, 15, 12, 0, 0), "2024-07-15T08:00:00-04:00", "2024-07-15 08:00:00"},
      // The local date may differ from the UTC date.
      {kShanghai, Utc(2023, 12, 31, 16, 0, 0), "2024-01-01T00:00:00+08:00", "2024-01-01 00:00:00"},
      // Fractions are dropped, never rounded; before the epoch too.
      {kShanghai, Utc(2024, 3, 5, 6, 7, 9, 999ms), "2024-03-05T14:07:09+08:00",
       "2024-03-05 14:07:09"},
      {kUtc, Utc(1969, 12, 31, 23, 59, 59, 500ms), "1969-12-31T23:59:59Z", "1969-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    UseZone(c.zone);
    EXPECT_EQ(FormatRfc3339(c.time), c.rfc3339);
    EXPECT_EQ(FormatDateTime(c.time), c.date_time);
  }
}

TEST_F(TimeTextTest, NanoFormKeepsTheSignificantFractionDigits) {
  UseZone(kShanghai);
  const std::vector<std::pair<nanoseconds, const char*>> cases = {
      {0ns, "2024-03-05T14:07:09+08:00"},
      {500ms, "2024-03-05T14:07:09.5+08:00"},
      {120ms, "2024-03-05T14:07:09.12+08:00"},
      {123456789ns, "2024-03-05T14:07:09.123456789+08:00"},
      {1ns, "2024-03-05T14:07:09.000000001+08:00"},
  };
  for (const auto& [fraction, expected] : cases) {
    EXPECT_EQ(FormatRfc3339Nano(Utc(2024, 3, 5, 6, 7, 9, fraction)), expected);
  }
  UseZone(kUtc);
  EXPECT_EQ(FormatRfc3339Nano(Utc(2024, 3, 5, 6, 7, 9, 250ms)), "2024-03-05T06:07:09.25Z");
}

struct ParseCase {
  const char* text;
  // The time read, written back in the same zone; nullptr when the text must be refused.
  const char* expected;
};

void ExpectParses(const std::vector<ParseCase>& cases,
                  Result<TimePoint> (*parse)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto time = parse(c.text);
    if (c.expected == nullptr) {
      ASSERT_FALSE(time) << FormatRfc3339Nano(*time);
      EXPECT_NE(time.error().Text().find(c.text), std::string::npos);
    } else {
      ASSERT_TRUE(time) << time.error().Text();
      EXPECT_EQ(FormatRfc3339Nano(*time), c.expected);
    }
  }
}

TEST_F(TimeTextTest, TimeTextRuleDerivesTheLayoutFromTheText) {
  UseZone(kShanghai);
  ExpectParses(
      {
          // 4, 7 and 10 characters: year, month, day, at local midnight.
          {"2024", "2024-01-01T00:00:00+08:00"},
          {"2024-03", "2024-03-01T00:00:00+08:00"},
          {"2024-03-05", "2024-03-05T00:00:00+08:00"},
          {"2024-02-29", "2024-02-29T00:00:00+08:00"},
          // Date and time with a blank or a "T".
          {"2024-03-05 14:07:09", "2024-03-05T14:07:09+08:00"},
          {"2024-03-05T14:07:09", "2024-03-05T14:07:09+08:00"},
          // 25 characters: the offset is matched, not applied.
          {"2024-03-05T14:07:09+08:00", "2024-03-05T14:07:09+08:00"},
          {"2024-03-05T14:07:09-05:00", "2024-03-05T14:07:09+08:00"},
          {"2024-03-05 14:07:09+05:30", "2024-03-05T14:07:09+08:00"},
          // 27 or more: one fraction digit per character beyond 26.
          {"2024-03-05T14:07:09.1+08:00", "2024-03-05T14:07:09.1+08:00"},
          {"2024-03-05T14:07:09.123+08:00", "2024-03-05T14:07:09.123+08:00"},
          {"2024-03-05 14:07:09.123456-07:00", "2024-03-05T14:07:09.123456+08:00"},
          // "Z" at 20 characters, fraction and "Z" from 22 on; "Z" is not applied either.
          {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09+08:00"},
          {"2024-03-05T14:07:09.5Z", "2024-03-05T14:07:09.5+08:00"},
          {"2024-03-05T14:07:09.123456789Z", "2024-03-05T14:07:09.123456789+08:00"},
          // Digits below a nanosecond are read and dropped.
          {"2024-03-05T14:07:09.1234567891Z", "2024-03-05T14:07:09.123456789+08:00"},

          {"", nullptr},
          {"abcd", nullptr},
          {"24-03-05", nullptr},
          {"2024-3-5", nullptr},
          {"2024/03/05", nullptr},
          {"2024-03-05 14:07",
           nullptr},  // 16 characters
                      // Lengths whose layout has no room for the rest of the text.
          {"2024-03-05T14:07:09.5", nullptr},         // 21, no "Z"
          {"2024-03-05T14:07:09.123456", nullptr},    // 26, no "Z"
          {"2024-03-05T14:07:09.Z", nullptr},         // 21 with "Z"
          {"2024-03-05T14:07:09Z+08:00", nullptr},    // 26 with "Z"
          {"2024-03-05T14:07:09+0800", nullptr},      // 24
          {"2024-03-05T14:07:09.12Z0", nullptr},      // the "Z" must come last
          {"2024-03-05T14:07:09.1x+08:00", nullptr},  // fraction digits only
          {"2024-03-05T14:07:09,1+08:00", nullptr},
          {"2024-03-05X14:07:09Z",
           nullptr},  // no "T": the separator is a blank
                      // Fields out of range, and a date that does not exist.
          {"2024-13-01", nullptr},
          {"2024-00-01", nullptr},
          {"2023-02-29", nullptr},
          {"2024-04-31", nullptr},
          {"2024-03-05 24:00:00", nullptr},
          {"2024-03-05 12:60:00", nullptr},
          {"2024-03-05 12:00:60", nullptr},
          // Outside what a time point can hold.
          {"0001", nullptr},
          {"9999-12-31", nullptr},
      },
      ParseTimeText);
}

TEST_F(TimeTextTest, TextsAreReadInTheProcessZone) {
  const std::vector<FormatCase> cases = {
      {kUtc, Utc(2024, 3, 5, 14, 7, 9), "2024-03-05T14:07:09+08:00", "2024-03-05 14:07:09"},
      {kShanghai, Utc(2024, 3, 5, 6, 7, 9), "2024-03-05T14:07:09Z", "2024-03-05 14:07:09"},
      {kIndia, Utc(2024, 3, 5, 8, 37, 9), "2024-03-05T14:07:09Z", "2024-03-05 14:07:09"},
      {kNewYork, Utc(2024, 1, 15, 19, 7, 9), "2024-01-15T14:07:09Z", "2024-01-15 14:07:09"},
      {kNewYork, Utc(2024, 7, 15, 18, 7, 9), "2024-07-15T14:07:09Z", "2024-07-15 14:07:09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.rfc3339);
    UseZone(c.zone);
    auto from_text = ParseTimeText(c.rfc3339);
    ASSERT_TRUE(from_text) << from_text.error().Text();
    EXPECT_EQ(*from_text, c.time);
    auto from_date_time = ParseDateTime(c.date_time);
    ASSERT_TRUE(from_date_time) << from_date_time.error().Text();
    EXPECT_EQ(*from_date_time, c.time);
  }
}

TEST_F(TimeTextTest, DateTimeFormIsExactlyDateBlankTime) {
  UseZone(kShanghai);
  ExpectParses(
      {
          {"2024-05-01 08:30:00", "2024-05-01T08:30:00+08:00"},
          {"2024-05-01T08:30:00", nullptr},
          {"2024-05-01 08:30", nullptr},
          {"2024-05-01 08:30:00.5", nullptr},
          {"2024-05-01 8:30:00", nullptr},
          {"2024-05-01", nullptr},
          {"2024-02-30 08:30:00", nullptr},
          {" 2024-05-01 08:30:00", nullptr},
      },
      ParseDateTime);
}

TEST_F(TimeTextTest, WrittenTextsReadBackAsTheSameInstant) {
  const TimePoint time = Utc(2024, 7, 15, 18, 7, 9);
  for (const char* zone : {kShanghai, kUtc, kNewfoundland, kNewYork}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    EXPECT_EQ(ParseDateTime(FormatDateTime(time)), time);
    // RFC 3339 texts read back in the zone they were written in.
    EXPECT_EQ(ParseTimeText(FormatRfc3339(time)), time);
  }
}

}  // namespace
}  // namespace zolvex
