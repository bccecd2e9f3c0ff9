#include "cron/local_zone.h"

#include <gtest/gtest.h>

#include "cron/zone_for_test.h"

namespace zolvex::cron {
namespace {

using testing::At;
using testing::ScopedZone;

std::int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(LocalZoneTest, CivilSecondsRoundTripAcrossLeapDaysAndCenturies) {
  struct Case {
    Civil civil;
    int weekday;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0}, 4},       // the epoch, a Thursday
      {{1969, 12, 31, 23, 59, 59}, 3},  // before the epoch
      {{2000, 2, 29, 12, 0, 0}, 2},     // a leap day of a 400th year
      {{2024, 2, 29, 0, 0, 0}, 4},      // an ordinary leap day
      {{2100, 3, 1, 0, 0, 0}, 1},       // 2100 has no leap day
      {{2026, 12, 31, 23, 59, 59}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.civil.year * 10000 + c.civil.month * 100 + c.civil.day);
    EXPECT_EQ(CivilFromSeconds(CivilSeconds(c.civil)), c.civil);
    EXPECT_EQ(Weekday(c.civil.year, c.civil.month, c.civil.day), c.weekday);
  }
}

TEST(LocalZoneTest, ResolveTellsUniqueGapAndFoldTimesApart) {
  struct Case {
    const char* zone;
    Civil civil;
    Resolved::Kind kind;
    const char* first;
    const char* second;  // for a fold
  } cases[] = {
      // An ordinary winter night in Berlin.
      {"Europe/Berlin",
       {2026, 1, 10, 2, 30, 0},
       Resolved::Kind::kUnique,
       "2026-01-10T02:30:00+01:00",
       nullptr},
      // Berlin springs forward at 02:00: 02:30 does not exist, 03:00 summer time follows.
      {"Europe/Berlin",
       {2026, 3, 29, 2, 30, 0},
       Resolved::Kind::kGap,
       "2026-03-29T03:00:00+02:00",
       nullptr},
      // The first second after the gap exists once.
      {"Europe/Berlin",
       {2026, 3, 29, 3, 0, 0},
       Resolved::Kind::kUnique,
       "2026-03-29T03:00:00+02:00",
       nullptr},
      // Berlin falls back at 03:00 summer time: 02:30 happens twice.
      {"Europe/Berlin",
       {2026, 10, 25, 2, 30, 0},
       Resolved::Kind::kFold,
       "2026-10-25T02:30:00+02:00",
       "2026-10-25T02:30:00+01:00"},
      // New York falls back at 02:00 daylight time: 01:00 happens twice.
      {"America/New_York",
       {2026, 11, 1, 1, 0, 0},
       Resolved::Kind::kFold,
       "2026-11-01T01:00:00-04:00",
       "2026-11-01T01:00:00-05:00"},
      {"America/New_York",
       {2026, 3, 8, 2, 59, 59},
       Resolved::Kind::kGap,
       "2026-03-08T03:00:00-04:00",
       nullptr},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    SCOPED_TRACE(c.first);
    Resolved r = Resolve(CivilSeconds(c.civil));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.first, Seconds(At(c.first)));
    if (c.second != nullptr) {
      EXPECT_EQ(r.second, Seconds(At(c.second)));
    }
  }
}

}  // namespace
}  // namespace zolvex::cron
