#include "cron/local_zone.h"

#include <algorithm>
#include <ctime>

namespace zolvex::cron {

namespace {

constexpr std::int64_t kDay = 86400;

// Floor division, so that times before 1970 map to the right day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The era-based algorithm: 400-year eras of 146097 days, years starting in March so that the leap
// day comes last.
std::int64_t DaysFromCivil(int year, int month, int day) {
  std::int64_t y = month <= 2 ? year - 1 : year;
  std::int64_t era = FloorDiv(y, 400);
  std::int64_t year_of_era = y - era * 400;
  std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int Weekday(int year, int month, int day) {
  // 1970-01-01 was a Thursday.
  std::int64_t w = (DaysFromCivil(year, month, day) + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::int64_t CivilSeconds(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * kDay + c.hour * 3600 + c.minute * 60 + c.second;
}

Civil CivilFromSeconds(std::int64_t seconds) {
  std::int64_t days = FloorDiv(seconds, kDay);
  std::int64_t rest = seconds - days * kDay;
  std::int64_t z = days + 719468;
  std::int64_t era = FloorDiv(z, 146097);
  std::int64_t day_of_era = z - era * 146097;
  std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::int64_t mp = (5 * day_of_year + 2) / 153;
  Civil c;
  c.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(year_of_era + era * 400 + (c.month <= 2 ? 1 : 0));
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

long LocalOffset(std::int64_t instant) {
  std::time_t t = static_cast<std::time_t>(instant);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::int64_t TransitionBetween(std::int64_t from, std::int64_t to) {
  long target = LocalOffset(to);
  // Invariant: the offset at `from` differs from `target`, the one at `to` equals it.
  if (LocalOffset(from) == target) return to;
  while (to - from > 1) {
    std::int64_t mid = from + (to - from) / 2;
    if (LocalOffset(mid) == target) {
      to = mid;
    } else {
      from = mid;
    }
  }
  return to;
}

// The offsets a day before and a day after bracket the civil time: zones change their offset at
// most once in such a span (transitions are months apart), so the candidates c - offset_before and
// c - offset_after are the only instants that can name c.
Resolved Resolve(std::int64_t c) {
  long before = LocalOffset(c - kDay);
  long after = LocalOffset(c + kDay);
  std::int64_t early = c - before;
  std::int64_t late = c - after;
  bool early_ok = LocalCivilSeconds(early) == c;
  bool late_ok = LocalCivilSeconds(late) == c;
  if (early_ok && late_ok && early != late) {
    return {Resolved::Kind::kFold, std::min(early, late), std::max(early, late)};
  }
  if (early_ok) return {Resolved::Kind::kUnique, early, early};
  if (late_ok) return {Resolved::Kind::kUnique, late, late};
  // A gap: the clocks moved forward (after > before, so late < early). The first instant after it
  // is the transition, the first one whose civil time lies beyond c.
  std::int64_t lo = std::min(early, late);
  std::int64_t hi = std::max(early, late);
  std::int64_t end = TransitionBetween(lo, hi);
  return {Resolved::Kind::kGap, end, end};
}

}  // namespace zolvex::cron
