/*
 * Checks fire times in two ways. A table of cases follows each schedule from one fire time to the
 * next in a given zone and compares the printed results, covering calendar limits, the two day
 * fields and clock changes. A second test compares CronSpec::Next with a plain walk over each
 * second of a four-hour window around a clock change. The walk does no searching of its own, but
 * it shares DayMatches and the local-time helpers with the code under test, so the written-out
 * times in the table are what pins those down.
 */
#include "cron/cron_spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "cron/parse.h"
#include "cron/zone_for_test.h"

namespace zolvex::cron {
namespace {

using testing::At;
using testing::ScopedZone;

// One row of the table: a schedule, the zone it is read in, and the chain of times it must give.
struct Case {
  const char* why;
  const char* zone;
  const char* expression;  // extended form, so "L" and years may be used
  const char* from;
  // The list may stop early: unless `ends` is set, nothing is checked after its last time. An
  // empty list with `ends` set says that the schedule has no fire time after `from` at all.
  std::vector<std::string> fires;  // successive fire times after `from`
  bool ends = false;               // no fire time follows the listed ones
};

// Fire times are written in the zone's own offset, as the service prints them.
const Case kCases[] = {
    // Month ends and leap years.
    {"first of the month",
     "UTC",
     "0 0 0 1 * *",
     "2026-01-31T12:00:00Z",
     {"2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"}},
    {"the 31st skips short months; a fire time itself is not repeated",
     "UTC",
     "0 0 12 31 * *",
     "2026-01-31T12:00:00Z",
     {"2026-03-31T12:00:00Z", "2026-05-31T12:00:00Z"}},
    {"29 February waits for leap years",
     "UTC",
     "0 0 0 29 2 *",
     "2025-03-01T00:00:00Z",
     {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
    {"2100 is no leap year",
     "UTC",
     "0 0 0 29 2 *",
     "2096-03-01T00:00:00Z",
     {"2104-02-29T00:00:00Z"}},
    {"a date that never exists", "UTC", "0 0 0 30 2 *", "2026-01-01T00:00:00Z", {}, true},
    {"new year", "UTC", "@yearly", "2026-12-31T23:59:59Z", {"2027-01-01T00:00:00Z"}},
    {"L is the last day of each month, within the years",
     "UTC",
     "0 30 2 L * ? 2025-2026",
     "2026-01-15T00:00:00Z",
     {"2026-01-31T02:30:00Z", "2026-02-28T02:30:00Z", "2026-03-31T02:30:00Z"}},
    {"the year range ends",
     "UTC",
     "0 30 2 L * ? 2025-2026",
     "2026-11-30T02:30:00Z",
     {"2026-12-31T02:30:00Z"},
     true},
    {"L in a leap February",
     "UTC",
     "0 0 0 L 2 ?",
     "2027-03-01T00:00:00Z",
     {"2028-02-29T00:00:00Z", "2029-02-28T00:00:00Z"}},
    {"L with a weekday: the last day, when it is that weekday",
     "UTC",
     "0 0 0 L * SAT",
     "2026-01-01T00:00:00Z",
     {"2026-01-31T00:00:00Z", "2026-02-28T00:00:00Z", "2026-10-31T00:00:00Z"}},
    {"a year in the past never fires", "UTC", "0 0 0 * * ? 2020", "2026-01-01T00:00:00Z", {}, true},
    {"a list of years",
     "UTC",
     "0 0 0 1 1 ? 2027,2029",
     "2026-06-01T00:00:00Z",
     {"2027-01-01T00:00:00Z", "2029-01-01T00:00:00Z"},
     true},
    // The two day fields.
    {"both day fields restricted: either matches",
     "UTC",
     "0 0 0 10 * FRI",
     "2026-02-01T00:00:00Z",
     {"2026-02-06T00:00:00Z", "2026-02-10T00:00:00Z", "2026-02-13T00:00:00Z"}},
    {"day of month '?': the weekday alone",
     "UTC",
     "0 0 0 ? * MON",
     "2026-02-01T00:00:00Z",
     {"2026-02-02T00:00:00Z", "2026-02-09T00:00:00Z"}},
    {"7 is Sunday", "UTC", "0 0 0 * * 7", "2026-02-02T00:00:00Z", {"2026-02-08T00:00:00Z"}},
    {"steps and ranges",
     "UTC",
     "0 */15 9-10 * * *",
     "2026-02-02T10:50:00Z",
     {"2026-02-03T09:00:00Z", "2026-02-03T09:15:00Z"}},
    {"@every counts from the start, to the second",
     "UTC",
     "@every 1h30m10s",
     "2026-01-01T00:00:00Z",
     {"2026-01-01T01:30:10Z", "2026-01-01T03:00:20Z"}},
    // Berlin springs forward on 29 March 2026 at 02:00 (to 03:00).
    {"a skipped time fires at the first instant after the gap",
     "Europe/Berlin",
     "0 30 2 * * *",
     "2026-03-28T12:00:00+01:00",
     {"2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"}},
    {"several skipped times fire once",
     "Europe/Berlin",
     "0 0,30 2 * * *",
     "2026-03-29T01:00:00+01:00",
     {"2026-03-29T03:00:00+02:00", "2026-03-30T02:00:00+02:00"}},
    {"an hourly job follows the real clock across the gap",
     "Europe/Berlin",
     "0 30 * * * *",
     "2026-03-29T01:00:00+01:00",
     {"2026-03-29T01:30:00+01:00", "2026-03-29T03:30:00+02:00"}},
    {"every second runs on without a hole",
     "Europe/Berlin",
     "* * * * * *",
     "2026-03-29T01:59:59+01:00",
     {"2026-03-29T03:00:00+02:00"}},
    {"@weekly on the night of the change",
     "Europe/Berlin",
     "@weekly",
     "2026-03-25T00:00:00+01:00",
     {"2026-03-29T00:00:00+01:00", "2026-04-05T00:00:00+02:00"}},
    {"@every keeps real intervals",
     "Europe/Berlin",
     "@every 1h",
     "2026-03-29T01:30:00+01:00",
     {"2026-03-29T03:30:00+02:00"}},
    // Berlin falls back on 25 October 2026 at 03:00 (to 02:00).
    {"a repeated time fires on the first pass only",
     "Europe/Berlin",
     "0 30 2 * * *",
     "2026-10-24T12:00:00+02:00",
     {"2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"}},
    {"started during the repeated hour: that day's run is taken as done",
     "Europe/Berlin",
     "0 45 2 * * *",
     "2026-10-25T02:10:00+01:00",
     {"2026-10-26T02:45:00+01:00"}},
    {"an hourly job runs in both passes",
     "Europe/Berlin",
     "0 0 * * * *",
     "2026-10-25T01:30:00+02:00",
     {"2026-10-25T02:00:00+02:00", "2026-10-25T02:00:00+01:00", "2026-10-25T03:00:00+01:00"}},
    {"every second continues into the repeated hour",
     "Europe/Berlin",
     "* * * * * *",
     "2026-10-25T02:59:59+02:00",
     {"2026-10-25T02:00:00+01:00"}},
    // New York: forward on 8 March 2026 at 02:00, back on 1 November 2026 at 02:00.
    {"New York: skipped 02:15",
     "America/New_York",
     "0 15 2 * * *",
     "2026-03-07T12:00:00-05:00",
     {"2026-03-08T03:00:00-04:00", "2026-03-09T02:15:00-04:00"}},
    {"New York: repeated 01:30",
     "America/New_York",
     "0 30 1 * * *",
     "2026-10-31T12:00:00-04:00",
     {"2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"}},
};

// Each expected time is asked for from the one before it, so the chain also proves that Next
// returns a time strictly after its argument.
TEST(CronSpecTest, NextFireTimes) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.expression);
    // Set before any call to Next or FormatRfc3339, since both the search and the printed offset
    // depend on the local zone.
    ScopedZone zone(c.zone);
    auto schedule = ParseExtended(c.expression);
    // A failed ASSERT leaves the whole test, so the cases after this one are not run; a wrong time
    // below is only an EXPECT and lets them go on.
    ASSERT_TRUE(schedule) << schedule.error().Text();
    TimePoint at = At(c.from);
    for (const auto& expected : c.fires) {
      auto next = (*schedule)->Next(at);
      ASSERT_TRUE(next) << "expected " << expected;
      EXPECT_EQ(FormatRfc3339(*next), expected);
      // Continues from the time actually returned, not the expected one, so one wrong result can
      // make the later ones of the same case differ too.
      at = *next;
    }
    if (c.ends) {
      auto next = (*schedule)->Next(at);
      EXPECT_FALSE(next) << FormatRfc3339(*next);
    }
  }
}

// Tests a single wall-clock second against the bit sets, with the day rule left to DayMatches. The
// year rule is not looked at, which is enough here because the expressions compared with the walk
// have no year field.
bool Matches(const CronSpec& spec, std::int64_t civil_seconds) {
  Civil c = CivilFromSeconds(civil_seconds);
  const CronFields& f = spec.Fields();
  return ((f.seconds >> c.second) & 1) && ((f.minutes >> c.minute) & 1) &&
         ((f.hours >> c.hour) & 1) && ((f.months >> c.month) & 1) &&
         spec.DayMatches(c.year, c.month, c.day);
}

// The fire times second by second: an hourly job fires at every instant whose wall-clock time
// matches; a job at particular hours fires at the first instant showing a matching wall-clock
// time, and at the first instant after a jump over matching times.
std::vector<std::int64_t> BruteForce(const CronSpec& spec, std::int64_t from, std::int64_t to) {
  // The same condition that makes CronSpec follow the real clock: all 24 hour bits set, however
  // the field was written.
  bool every_hour = (spec.Fields().hours & 0xFFFFFF) == 0xFFFFFF;
  std::vector<std::int64_t> fires;
  // The latest wall-clock time shown so far. Starting it at `from` keeps a match at `from` itself
  // out of the result, as Next does.
  std::int64_t highest_seen = LocalCivilSeconds(from);
  for (std::int64_t t = from + 1; t <= to; ++t) {
    std::int64_t civil = LocalCivilSeconds(t);
    bool fire = false;
    if (every_hour) {
      fire = Matches(spec, civil);
    } else if (civil > highest_seen) {
      // Normally this checks one second. When Berlin jumps from 01:59:59 to 03:00:00 it checks
      // 02:00:00 to 03:00:00, and `!fire` ends it at the first match, so 02:00 and 02:30 give one
      // run at 03:00:00.
      for (std::int64_t c = highest_seen + 1; c <= civil && !fire; ++c) fire = Matches(spec, c);
    }
    // Must not go back with the clock. After 02:59:59 is followed by 02:00:00 the maximum stays at
    // 02:59:59, so a job at particular hours gets nothing from the second pass and resumes at
    // 03:00:00.
    highest_seen = std::max(highest_seen, civil);
    if (fire) fires.push_back(t);
  }
  return fires;
}

// Around each change, the fire times agree with a second-by-second walk, and asking from any
// instant between two fire times gives the later one.
TEST(CronSpecTest, NextAgreesWithASecondBySecondWalkAroundChanges) {
  // Three of these name particular hours and three run every hour, so both daylight-saving rules
  // are tried at each change.
  const char* expressions[] = {"0 30 2 * * *",   "0 */7 * * * *", "13 * 1-3 * * *",
                               "*/20 * * * * *", "0 0 * * * *",   "0 0,30 2 * * *"};
  struct Window {
    const char* zone;
    const char* from;
  } windows[] = {{"Europe/Berlin", "2026-03-29T00:30:00+01:00"},
                 {"Europe/Berlin", "2026-10-25T01:30:00+02:00"},
                 {"America/New_York", "2026-03-08T00:30:00-05:00"},
                 {"America/New_York", "2026-11-01T00:30:00-04:00"}};
  for (const auto& w : windows) {
    ScopedZone zone(w.zone);
    for (const char* expression : expressions) {
      SCOPED_TRACE(std::string(w.zone) + " " + w.from + " " + expression);
      auto fields = ParseFields(expression);
      ASSERT_TRUE(fields);
      CronSpec spec(*fields);
      std::int64_t from = At(w.from).time_since_epoch() / std::chrono::seconds(1);
      // Four hours of real time reach well past the change: in Berlin in October the window starts
      // at 01:30+02:00, the repeated hour is over two and a half hours later, and the end is
      // 04:30+01:00.
      std::int64_t to = from + 4 * 3600;
      std::vector<std::int64_t> fires;
      TimePoint at = At(w.from);
      while (true) {
        auto next = spec.Next(at);
        ASSERT_TRUE(next);
        // Strict progress is also what lets this loop end; a repeated time would keep it below
        // `to` for ever.
        ASSERT_GT(*next, at);
        // A start halfway between two fire times must not alter the answer. From 01:30+02:00 with
        // a next run at 02:30+02:00, the middle is 02:00+02:00, the very start of the repeated
        // hour's first pass.
        auto middle = at + (*next - at) / 2;
        ASSERT_EQ(spec.Next(middle), next) << FormatRfc3339(middle);
        std::int64_t seconds = next->time_since_epoch() / std::chrono::seconds(1);
        // A fire time exactly at `to` is kept, matching the walk's `t <= to`. The first one beyond
        // it has still been through the checks above, but is not compared with the walk.
        if (seconds > to) break;
        fires.push_back(seconds);
        at = *next;
      }
      EXPECT_EQ(fires, BruteForce(spec, from, to));
    }
  }
}

}  // namespace
}  // namespace zolvex::cron
