#include "cron/cron_spec.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>

namespace zolvex::cron {

namespace {

// The latest year a TimePoint (64-bit nanoseconds) can hold in full.
constexpr int kLastRepresentableYear = 2261;
// The Gregorian calendar repeats every 400 years: a date pattern with no match in that span has
// none at all.
constexpr int kCalendarCycle = 400;

// The lowest set bit at `from` or above; -1 when none.
int NextBit(std::uint64_t bits, int from) {
  if (from >= 64) return -1;
  std::uint64_t masked = bits & (~std::uint64_t{0} << from);
  return masked == 0 ? -1 : std::countr_zero(masked);
}

Civil StartOfNextMonth(const Civil& c) {
  return c.month == 12 ? Civil{c.year + 1, 1, 1, 0, 0, 0} : Civil{c.year, c.month + 1, 1, 0, 0, 0};
}

Civil StartOfNextDay(const Civil& c) {
  if (c.day < DaysInMonth(c.year, c.month)) return {c.year, c.month, c.day + 1, 0, 0, 0};
  return StartOfNextMonth(c);
}

Civil StartOfNextHour(const Civil& c) {
  if (c.hour < 23) return {c.year, c.month, c.day, c.hour + 1, 0, 0};
  return StartOfNextDay(c);
}

Civil StartOfNextMinute(const Civil& c) {
  if (c.minute < 59) return {c.year, c.month, c.day, c.hour, c.minute + 1, 0};
  return StartOfNextHour(c);
}

}  // namespace

bool YearRule::Allows(int year) const {
  switch (kind) {
    case Kind::kAny:
      return true;
    case Kind::kRange:
      return first <= year && year <= last;
    case Kind::kList:
      return std::find(years.begin(), years.end(), year) != years.end();
  }
  return false;
}

int YearRule::LastYear() const {
  switch (kind) {
    case Kind::kAny:
      return INT_MAX;
    case Kind::kRange:
      return last;
    case Kind::kList:
      return years.empty() ? INT_MIN : *std::max_element(years.begin(), years.end());
  }
  return INT_MAX;
}

bool CronSpec::DayMatches(int year, int month, int day) const {
  if (fields_.last_day_only && day != DaysInMonth(year, month)) return false;
  bool in_days = (fields_.days >> day) & 1U;
  bool in_weekdays = (fields_.weekdays >> Weekday(year, month, day)) & 1U;
  // The usual cron rule: when either day field is a wildcard both must match (the wildcard always
  // does); when both are restricted, either one is enough.
  if (fields_.days_wildcard || fields_.weekdays_wildcard) return in_days && in_weekdays;
  return in_days || in_weekdays;
}

bool CronSpec::EveryHour() const { return (fields_.hours & 0xFFFFFFU) == 0xFFFFFFU; }

std::optional<Civil> CronSpec::NextCivil(Civil c, int last_year) const {
  while (c.year <= last_year) {
    if (!fields_.years.Allows(c.year)) {
      c = {c.year + 1, 1, 1, 0, 0, 0};
      continue;
    }
    int month = NextBit(fields_.months, c.month);
    if (month < 0) {
      c = {c.year + 1, 1, 1, 0, 0, 0};
      continue;
    }
    if (month != c.month) c = {c.year, month, 1, 0, 0, 0};
    int last_day = DaysInMonth(c.year, c.month);
    int day = c.day;
    while (day <= last_day && !DayMatches(c.year, c.month, day)) ++day;
    if (day > last_day) {
      c = StartOfNextMonth(c);
      continue;
    }
    if (day != c.day) c = {c.year, c.month, day, 0, 0, 0};
    int hour = NextBit(fields_.hours, c.hour);
    if (hour < 0) {
      c = StartOfNextDay(c);
      continue;
    }
    if (hour != c.hour) c = {c.year, c.month, c.day, hour, 0, 0};
    int minute = NextBit(fields_.minutes, c.minute);
    if (minute < 0) {
      c = StartOfNextHour(c);
      continue;
    }
    if (minute != c.minute) c = {c.year, c.month, c.day, c.hour, minute, 0};
    int second = NextBit(fields_.seconds, c.second);
    if (second < 0) {
      c = StartOfNextMinute(c);
      continue;
    }
    c.second = second;
    return c;
  }
  return std::nullopt;
}

std::optional<TimePoint> CronSpec::Next(TimePoint after) const {
  using std::chrono::seconds;
  std::int64_t from = std::chrono::floor<seconds>(after).time_since_epoch().count() + 1;
  long offset = LocalOffset(from);
  std::int64_t start = from + offset;
  bool real_clock = EveryHour();
  int last_year = std::min({fields_.years.LastYear(), CivilFromSeconds(start).year + kCalendarCycle,
                            kLastRepresentableYear});
  constexpr std::int64_t kDay = 86400;
  if (LocalOffset(from - kDay) == offset && LocalOffset(from + kDay) == offset) {
    // The common case: no clock change within a day either side, so a fire time within the next
    // day is simply the wall-clock time less the offset.
    auto civil = NextCivil(CivilFromSeconds(start), last_year);
    if (!civil) return std::nullopt;
    std::int64_t at = CivilSeconds(*civil) - offset;
    if (at <= from + kDay) return TimePoint(seconds(at));
  }
  Resolved here = Resolve(start);
  if (here.kind == Resolved::Kind::kFold) {
    std::int64_t transition = TransitionBetween(here.first, here.second);
    long offset_before = LocalOffset(here.first);
    std::int64_t fold_end = transition + offset_before;  // the first wall-clock time after it
    if (!real_clock && from == here.second) {
      // For jobs at particular hours the wall clock never runs backwards: on the repeated pass,
      // carry on from the wall-clock time where the first pass ended.
      start = fold_end;
    } else if (real_clock && from == here.first) {
      // On the first pass the real clock comes back to the start of the fold: a match left on
      // this pass comes first, otherwise the search goes on from the start of the second pass.
      auto civil = NextCivil(CivilFromSeconds(start), last_year);
      if (civil && CivilSeconds(*civil) < fold_end) {
        return TimePoint(seconds(CivilSeconds(*civil) - offset_before));
      }
      start = transition + LocalOffset(transition);
    }
  }
  // Every round starts later than the one before, and NextCivil stops at last_year.
  while (true) {
    auto civil = NextCivil(CivilFromSeconds(start), last_year);
    if (!civil) return std::nullopt;
    std::int64_t c = CivilSeconds(*civil);
    Resolved resolved = Resolve(c);
    std::int64_t at = resolved.first;
    switch (resolved.kind) {
      case Resolved::Kind::kUnique:
        break;
      case Resolved::Kind::kFold:
        if (real_clock && at < from) at = resolved.second;
        break;
      case Resolved::Kind::kGap:
        if (real_clock) {
          // No instant shows this wall-clock time; go on from the first one after the jump.
          start = std::max(c + 1, LocalCivilSeconds(resolved.first));
          continue;
        }
        break;
    }
    if (at < from) {
      start = c + 1;
      continue;
    }
    return TimePoint(seconds(at));
  }
}

}  // namespace zolvex::cron
