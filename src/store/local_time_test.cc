#include "store/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zolvex::store {
namespace {

class LocalTimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

std::time_t Reference(std::tm tm) {
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// FromLocalTm remembers per-hour offsets instead of asking mktime each time; it must agree with
// mktime everywhere, including the hours around daylight-saving changes and fields out of range.
TEST_F(LocalTimeTest, AgreesWithMktimeAcrossZoneChanges) {
  const char* zones[] = {
      "CST-8",                             // no daylight saving
      "CET-1CEST,M3.5.0,M10.5.0/3",        // one hour forward and back
      "EST5EDT,M3.2.0,M11.1.0",            // the same, on other days
      "LHST-10:30LHDT-11,M10.1.0,M4.1.0",  // half an hour, southern hemisphere
  };
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    // Every 7 minutes and 13 seconds through the days around the changes of 2024, twice over so
    // that remembered offsets are used as well as computed.
    for (int pass = 0; pass < 2; ++pass) {
      for (int month : {2, 3, 9, 10}) {
        for (int day = 1; day <= 31; day += 1) {
          for (int second = 0; second < 86400; second += 433) {
            std::tm tm{};
            tm.tm_year = 124;
            tm.tm_mon = month;
            tm.tm_mday = day;
            tm.tm_hour = second / 3600;
            tm.tm_min = second / 60 % 60;
            tm.tm_sec = second % 60;
            ASSERT_EQ(FromLocalTm(tm).time_since_epoch().count(), Reference(tm))
                << FormatLocal(FromLocalTm(tm)) << " month " << month << " day " << day
                << " second " << second;
          }
        }
      }
    }
  }
}

TEST_F(LocalTimeTest, NormalisesOutOfRangeFieldsLikeMktime) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    int year, mon, mday, hour, min, sec;
  };
  const Case cases[] = {
      {124, 0, 32, 10, 0, 0},   // 1 February
      {124, 13, 1, 0, 0, 0},    // February of the next year
      {124, -1, 1, 0, 0, 0},    // December of the year before
      {124, 2, 31, 26, 30, 0},  // into the day of the change
      {124, 2, 0, 0, 0, 0},     // the last day of February
      {124, 5, 1, 0, 90, 75},   // minutes and seconds beyond their range
      {124, 5, 1, -5, 0, 0},    // hours before midnight
  };
  for (const auto& c : cases) {
    std::tm tm{};
    tm.tm_year = c.year;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    EXPECT_EQ(FromLocalTm(tm).time_since_epoch().count(), Reference(tm))
        << c.mon << "/" << c.mday << " " << c.hour << ":" << c.min << ":" << c.sec;
  }
}

TEST_F(LocalTimeTest, FollowsAChangedZone) {
  UseZone("CST-8");
  auto east = ParseLocal("2024-06-01 12:00:00");
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  auto west = ParseLocal("2024-06-01 12:00:00");
  ASSERT_TRUE(east && west);
  EXPECT_EQ(*west - *east, std::chrono::hours(12));
}

}  // namespace
}  // namespace zolvex::store
