// When plan jobs fire: periods of days, weeks and months at a local time of day, yearly cron
// rules, and the times of day a rule can use.

#include "archive/plan_schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zolvex::archive {
namespace {

using nlohmann::json;

// Fixes the process at UTC+8 without daylight saving, so the wall-clock texts in the tables hold
// on any host.
class PlanScheduleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX TZ offsets count west of Greenwich, so CST-8 lies eight hours east of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

TEST_F(PlanScheduleTest, TimesOfDay) {
  struct Case {
    const char* text;
    bool ok;
    int h = 0, m = 0, s = 0;
  };
  // The refusals leave ParseHms at different checks: 7.05 has no colon, 123:00 has it at index 3,
  // a7:05 has a letter in the hour, 7:5 and 07:05:9 leave 1 and 4 characters after the first colon
  // where only 2 or 5 fit, and 24:00 and 07:60 fail the range check.
  const Case cases[] = {
      {"7:05", true, 7, 5, 0},
      {"07:05:09", true, 7, 5, 9},
      {"23:59:59", true, 23, 59, 59},
      {"7.05", false},
      {"24:00", false},
      {"7:5", false},
      {"07:05:9", false},
      {"", false},
      {"123:00", false},
      {"07:60", false},
      {"a7:05", false},
  };
  for (const auto& c : cases) {
    auto t = ParseHms(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // A refused text has no value to read, and one wrongly accepted has already failed the check
    // above.
    if (t && c.ok) {
      EXPECT_EQ(t->hour, c.h) << c.text;
      EXPECT_EQ(t->minute, c.m) << c.text;
      EXPECT_EQ(t->second, c.s) << c.text;
    }
  }
}

// Weekly on Mondays: 5 June is weekday 3, so (1 - 3 + 7) % 7 = 5 days ahead gives 10 June. Every
// third month: November 2024 is month 2024 * 12 + 10 = 24298, and the steps to 24301 and 24304 are
// February and May 2025.
TEST_F(PlanScheduleTest, PeriodsFireOnTheirDaysAtTheTimeOfDay) {
  auto at = [](const char* text) { return *ParseDateTime(text); };
  struct Case {
    const char* name;
    json body;
    const char* now;
    // The yearly case expects both 2025 and 2026 despite its cycle of 2, because PlanSchedule does
    // not pass the cycle to the cron expression.
    std::vector<const char*> fires;  // the next fire times in order
  };
  // 2024-06-05 is a Wednesday.
  const Case cases[] = {
      {"every second day, first today when still ahead",
       {{"cycle", 2}, {"cycle_type", "day"}, {"time_config", {{"hms", "03:00:00"}}}},
       "2024-06-05 01:00:00",
       {"2024-06-05 03:00:00", "2024-06-07 03:00:00", "2024-06-09 03:00:00"}},
      {"a time already past today starts tomorrow",
       {{"cycle", 1}, {"cycle_type", "day"}, {"time_config", {{"hms", "7:05"}}}},
       "2024-06-05 08:00:00",
       {"2024-06-06 07:05:00", "2024-06-07 07:05:00"}},
      {"weekly on Mondays",
       {{"cycle", 1},
        {"cycle_type", "week"},
        {"time_config", {{"weekday", "MON"}, {"hms", "10:00"}}}},
       "2024-06-05 12:00:00",
       {"2024-06-10 10:00:00", "2024-06-17 10:00:00"}},
      {"every second week on Wednesdays, today still ahead",
       {{"cycle", 2},
        {"cycle_type", "week"},
        {"time_config", {{"weekday", "WED"}, {"hms", "13:00"}}}},
       "2024-06-05 12:00:00",
       {"2024-06-05 13:00:00", "2024-06-19 13:00:00"}},
      {"monthly on the 15th",
       {{"cycle", 1}, {"cycle_type", "month"}, {"time_config", {{"day", 15}, {"hms", "00:30"}}}},
       "2024-06-20 00:00:00",
       {"2024-07-15 00:30:00", "2024-08-15 00:30:00"}},
      {"every third month on the 28th (31 asked) across the year",
       {{"cycle", 3}, {"cycle_type", "month"}, {"time_config", {{"day", 31}, {"hms", "06:00"}}}},
       "2024-11-01 00:00:00",
       {"2024-11-28 06:00:00", "2025-02-28 06:00:00", "2025-05-28 06:00:00"}},
      {"yearly by its cron rule",
       {{"cycle", 2},
        {"cycle_type", "year"},
        {"time_config", {{"month", "MAR"}, {"day", 15}, {"hms", "10:30:00"}}}},
       "2024-06-05 00:00:00",
       {"2025-03-15 10:30:00", "2026-03-15 10:30:00"}},
  };
  for (const auto& c : cases) {
    json body = c.body;
    body["name"] = "p";
    auto plan = CycleFromJson(body);
    ASSERT_TRUE(plan) << c.name;
    ASSERT_TRUE(Validate(*plan)) << c.name;
    auto schedule = PlanSchedule(*plan, at(c.now));
    ASSERT_TRUE(schedule) << c.name << ": " << schedule.error().Text();
    TimePoint t = at(c.now);
    for (const char* want : c.fires) {
      auto next = (*schedule)->Next(t);
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(FormatDateTime(*next), want) << c.name;
      // Next answers strictly after its argument, so feeding the fire time back moves on one
      // period instead of repeating it.
      t = *next;
    }
  }
}

// The year case has a one-digit hour, which ParseHms would accept; yearly plans go through
// ToCronExp instead and are refused there.
TEST_F(PlanScheduleTest, RulesThatCannotBeScheduled) {
  struct Case {
    json body;
    const char* error_start;
  };
  const Case cases[] = {
      {{{"cycle_type", "day"}, {"time_config", {{"hms", "7.05"}}}}, "时间格式错误"},
      {{{"cycle_type", "hour"}, {"time_config", {{"hms", "07:05"}}}}, "不支持的周期类型: hour"},
      {{{"cycle_type", "year"}, {"time_config", {{"month", "JAN"}, {"hms", "7:05:00"}}}},
       "时间格式错误"},
  };
  for (const auto& c : cases) {
    json body = c.body;
    body["name"] = "p";
    // A cycle of 1 is within PlanSchedule's range, so the range check cannot be what refuses the
    // plan.
    body["cycle"] = 1;
    auto plan = CycleFromJson(body);
    ASSERT_TRUE(plan);
    // These plans parse and validate, which leaves PlanSchedule as the step that has to report the
    // error.
    ASSERT_TRUE(Validate(*plan));
    auto schedule = PlanSchedule(*plan, std::chrono::system_clock::now());
    ASSERT_FALSE(schedule) << body.dump();
    EXPECT_TRUE(schedule.error().Text().starts_with(c.error_start)) << schedule.error().Text();
  }
}

}  // namespace
}  // namespace zolvex::archive
