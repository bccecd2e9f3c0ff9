/*
 * Runs the cron parser over tables of cases: the error texts for malformed input, the bit sets and
 * wildcard flags of ParseFields, the descriptors, the extended form, and the duration texts behind
 * "@every". A loop walks each table and names the current case with SCOPED_TRACE, so a failure
 * shows the text it came from. Parsed schedules arrive behind the Schedule interface, so the tests
 * cast them to CronSpec or EverySchedule to look inside. No test here asks a schedule for its next
 * fire time.
 */
#include "cron/parse.h"

#include <gtest/gtest.h>

#include "cron/duration_text.h"
#include "cron/every.h"

namespace zolvex::cron {
namespace {

// Value v becomes bit v, the layout the parsed fields are compared in: Bits({1, 3}) is 2 + 8 = 10.
// Values must lie in 0 to 63, since a wider shift is undefined, and a repeated value changes
// nothing.
std::uint64_t Bits(std::initializer_list<int> values) {
  std::uint64_t bits = 0;
  // The one must be 64 bits wide: minutes and seconds reach bit 59, which a shifted int could not
  // hold.
  for (int v : values) bits |= std::uint64_t{1} << v;
  return bits;
}

TEST(ParseTest, MalformedExpressionsSayWhatIsWrong) {
  struct Case {
    const char* expression;
    // Picks the parser. The same text can be wrong in one form only: "L" as the day-of-month is an
    // invalid value in the standard form, while the extended case with "L" has to get past it and
    // fail at the weekday "FOO".
    bool extended;
    // A part of the error text, not the whole. Some cases spell out the leading expression, the
    // others only the field and the reason, so wording around that part may change without
    // breaking them.
    const char* error;
  } cases[] = {
      {"", false, "cron expression \"\": the expression is empty"},
      {"   ", false, "the expression is empty"},
      // Five fields: the seconds are missing.
      {"0 30 * * *", false,
       "cron expression \"0 30 * * *\": expected 6 fields (second minute hour day-of-month month "
       "day-of-week), found 5"},
      {"0 30 * * *", true, "found 5"},
      {"0 0 0 * * * 2025", false, "found 7"},
      {"0 0 0 L * ? 2025 x", true, "cron expression \"0 0 0 L * ? 2025 x\": expected 6 fields"},
      {"0 0 0 L *", true, "cron expression \"0 0 0 L *\": expected 6 fields"},
      {"60 * * * * *", false, "second field \"60\": 60 is above the maximum 59"},
      {"0 60 * * * *", false, "minute field \"60\": 60 is above the maximum 59"},
      {"0 0 24 * * *", false, "hour field \"24\": 24 is above the maximum 23"},
      {"0 0 0 0 * *", false, "day-of-month field \"0\": 0 is below the minimum 1"},
      {"0 0 0 * 13 *", false, "month field \"13\": 13 is above the maximum 12"},
      {"0 0 0 * * 8", false, "day-of-week field \"8\": 8 is above the maximum 7"},
      {"0 0 5-3 * * *", false, "hour field \"5-3\": the range 5-3 ends before it begins"},
      {"*/0 * * * * *", false, "second field \"*/0\": the step \"0\" is not a positive number"},
      {"0 0 */x * * *", false, "the step \"x\" is not a positive number"},
      {"0 0 1-2-3 * * *", false, "hour field \"1-2-3\": too many hyphens"},
      {"0 0 */2/3 * * *", false, "hour field \"*/2/3\": too many slashes"},
      {"0 0 1,,2 * * *", false, "hour field \"1,,2\": the list has an empty item"},
      {"0 0 0 * FOO *", false, "month field \"FOO\": \"FOO\" is not a valid value"},
      {"0 0 0 * * -1", false, "day-of-week field \"-1\": a value is missing"},
      {"0 0 99999999999 * * *", false, "\"99999999999\" is not a valid value"},
      {"0 0 0 L * *", false, "day-of-month field \"L\": \"L\" is not a valid value"},
      {"0 0 0 L * FOO 2025", true, "day-of-week field \"FOO\""},
      {"@fortnightly", false, "unknown descriptor \"@fortnightly\""},
      {"@every", false, "\"@every\" needs a duration"},
      {"@every 1x", false, "invalid duration \"1x\": unknown unit \"x\""},
      {"@every -1s", false, "invalid duration \"-1s\": it is negative"},
      {"@every 0s", false, "invalid duration \"0s\": it must be positive"},
      {"@every 10", false, "invalid duration \"10\": missing unit after \"10\""},
      {"@every h", false, "invalid duration \"h\": expected a number at \"h\""},
      {"@every 9999999999h", false, "it is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto parsed = c.extended ? ParseExtended(c.expression) : ParseStandard(c.expression);
    // An expression that parses ends the whole test here, because the next line may read error()
    // only from a failed result.
    ASSERT_FALSE(parsed);
    // find gives npos when the expected part is absent; the full text is then printed for
    // comparison.
    EXPECT_NE(parsed.error().Text().find(c.error), std::string::npos) << parsed.error().Text();
  }
}

TEST(ParseTest, FieldsCoverTheValuesWritten) {
  struct Case {
    const char* expression;
    int which;  // 0 seconds, 1 minutes, 2 hours, 3 days, 4 months, 5 weekdays
    // The complete set expected for that field, so a surplus value fails the case just as a
    // missing one does.
    std::uint64_t bits;
  } cases[] = {
      {"10/20 * * * * *", 0, Bits({10, 30, 50})},
      {"0 */15 * * * *", 1, Bits({0, 15, 30, 45})},
      {"0 0 22-23,1 * * *", 2, Bits({1, 22, 23})},
      {"0 0 0 */10 * *", 3, Bits({1, 11, 21, 31})},
      {"0 0 0 * jan,Mar-MAY *", 4, Bits({1, 3, 4, 5})},
      {"0 0 0 * * MON-FRI", 5, Bits({1, 2, 3, 4, 5})},
      // 7 is Sunday, also inside a range.
      {"0 0 0 * * 5-7", 5, Bits({0, 5, 6})},
      // A step from a value stops at Saturday.
      {"0 0 0 * * 1/2", 5, Bits({1, 3, 5})},
      {"0 0 0 * * *", 5, Bits({0, 1, 2, 3, 4, 5, 6})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto fields = ParseFields(c.expression);
    ASSERT_TRUE(fields) << fields.error().Text();
    // The order of this array must match the numbering of `which`; swapping two fields would
    // compare the wrong sets.
    std::uint64_t got[] = {fields->seconds, fields->minutes, fields->hours,
                           fields->days,    fields->months,  fields->weekdays};
    EXPECT_EQ(got[c.which], c.bits);
  }
}

TEST(ParseTest, OnlyPlainWildcardsMakeADayFieldAWildcard) {
  struct Case {
    const char* expression;
    bool days_wildcard;
    bool weekdays_wildcard;
  } cases[] = {
      {"0 0 0 * * *", true, true},
      {"0 0 0 ? * MON", true, false},
      {"0 0 0 */2 * ?", false, true},
      {"0 0 0 1 * */1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto fields = ParseFields(c.expression);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->days_wildcard, c.days_wildcard);
    EXPECT_EQ(fields->weekdays_wildcard, c.weekdays_wildcard);
  }
}

TEST(ParseTest, DescriptorsAreTheirExpressions) {
  struct Case {
    const char* descriptor;
    const char* expression;
  } cases[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor);
    auto schedule = ParseStandard(c.descriptor);
    ASSERT_TRUE(schedule);
    // The pointer is borrowed from `schedule`, which keeps the object alive for this iteration.
    // The cast gives null if the descriptor produced another kind of schedule.
    const auto* spec = dynamic_cast<const CronSpec*>(schedule->get());
    ASSERT_NE(spec, nullptr);
    // Comparing all parsed fields at once also covers the wildcard flags. "@every" has no place in
    // this table, as it yields an EverySchedule without fields.
    EXPECT_EQ(spec->Fields(), *ParseFields(c.expression));
  }
}

TEST(ParseTest, ExtendedFormReadsLastDayAndYears) {
  using Kind = YearRule::Kind;
  struct Case {
    const char* expression;
    bool last_day_only;
    // An empty {} is the default rule, the one expected whenever the seventh field is absent or
    // leaves nothing usable.
    YearRule years;
  } cases[] = {
      {"0 30 2 L * ? 2025-2026", true, {Kind::kRange, 2025, 2026, {}}},
      {"0 0 0 L * ?", true, {}},
      {"0 0 0 1 * ? 2030", false, {Kind::kList, 0, 0, {2030}}},
      // Unreadable years are skipped.
      {"0 0 0 1 * ? 2025,x,2027", false, {Kind::kList, 0, 0, {2025, 2027}}},
      // A field left without a usable restriction allows every year.
      {"0 0 0 1 * ? *", false, {}},
      {"0 0 0 1 * ? ?", false, {}},
      {"0 0 0 1 * ? x", false, {}},
      {"0 0 0 1 * ? 2025-x", false, {}},
      {"0 0 0 1 * ? 2020-2025-2030", false, {}},
      // A reversed range allows no year at all.
      {"0 0 0 1 * ? 2026-2025", false, {Kind::kRange, 2026, 2025, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto schedule = ParseExtended(c.expression);
    ASSERT_TRUE(schedule) << schedule.error().Text();
    const auto* spec = dynamic_cast<const CronSpec*>(schedule->get());
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->Fields().last_day_only, c.last_day_only);
    EXPECT_EQ(spec->Fields().years, c.years);
    // "L" has to leave the day-of-month flagged as a wildcard as well. For cases without "L" the
    // second half is true, so nothing is asked of the flag.
    EXPECT_TRUE(spec->Fields().days_wildcard || !c.last_day_only);
  }
  // Standard expressions and descriptors pass through unchanged.
  ASSERT_TRUE(ParseExtended("@every 90s"));
  // The parsed result is a temporary that owns the schedule until the end of this statement, so
  // the raw pointer may be compared here but not kept for later.
  EXPECT_NE(dynamic_cast<const EverySchedule*>(ParseExtended("@every 90s")->get()), nullptr);
  EXPECT_EQ(dynamic_cast<const CronSpec*>(ParseExtended("*/30 * * * * *")->get())->Fields(),
            *ParseFields("*/30 * * * * *"));
}

// Covers joined units, fractions with and without a leading digit (".5m" is 30 seconds), and both
// spellings of the microsecond, "us" and the one with the UTF-8 micro sign.
TEST(ParseTest, DurationTexts) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    // Nanoseconds hold each literal in the table exactly, so hours and nanoseconds can share one
    // column without a cast.
    std::chrono::nanoseconds value;
  } cases[] = {
      {"1h30m10s", 1h + 30min + 10s},
      {"90s", 90s},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"2us", 2us},
      {"2\xC2\xB5s", 2us},
      {"7ns", 7ns},
      {".5m", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = ParseDurationText(c.text);
    ASSERT_TRUE(value) << value.error().Text();
    EXPECT_EQ(*value, c.value);
  }
  // An interval keeps whole seconds only, and at least one.
  EXPECT_EQ(EverySchedule(1500ms).Interval(), 1s);
  // Cutting 250ms to whole seconds would leave 0, so the minimum of one second applies; 1500ms
  // above merely loses its half second.
  EXPECT_EQ(EverySchedule(250ms).Interval(), 1s);
}

}  // namespace
}  // namespace zolvex::cron
