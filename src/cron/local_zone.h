#pragma once

// Wall-clock arithmetic in the process's local time zone (the TZ environment variable as the C
// library reads it; a test changes zones with setenv("TZ", ...) and tzset()).
//
// A civil time is a calendar date and time of day without a zone. Mapping one to an instant is
// where daylight saving shows: a civil time inside a spring-forward gap names no instant, one
// inside a fall-back fold names two. Resolve reports which case holds.
//
// Thread-safe, as long as nobody changes TZ meanwhile.

#include <cstdint>

namespace zolvex::cron {

struct Civil {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;

  friend bool operator==(const Civil&, const Civil&) = default;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int year, int month, int day);
// 0 Sunday to 6 Saturday.
int Weekday(int year, int month, int day);

// A civil time as seconds since 1970-01-01T00:00:00 on the same wall clock, and back.
std::int64_t CivilSeconds(const Civil& civil);
Civil CivilFromSeconds(std::int64_t seconds);

// The local zone's offset from UTC at an instant (seconds since the epoch), in seconds.
long LocalOffset(std::int64_t instant);
// The local civil time of an instant, as CivilSeconds counts it.
inline std::int64_t LocalCivilSeconds(std::int64_t instant) {
  return instant + LocalOffset(instant);
}

// The instants a civil time names in the local zone.
struct Resolved {
  enum class Kind {
    kUnique,  // one instant: `first`
    kFold,    // the clocks went back: `first` on the earlier pass, `second` on the repeated one
    kGap,     // the clocks jumped over it: `first` is the first instant after the jump
  };
  Kind kind = Kind::kUnique;
  std::int64_t first = 0;
  std::int64_t second = 0;
};
Resolved Resolve(std::int64_t civil_seconds);

// The first instant in (from, to] whose offset equals the offset at `to`; `to` itself when the
// offset does not change in between. The offset at `from` must differ from the one at `to` for the
// result to be a transition.
std::int64_t TransitionBetween(std::int64_t from, std::int64_t to);

}  // namespace zolvex::cron
