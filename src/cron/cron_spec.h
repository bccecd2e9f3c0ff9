#pragma once

// A parsed cron expression: the set of seconds, minutes, hours, days of the month, months and
// weekdays it fires on, plus the two extensions of the extended form (a year rule and "last day
// of the month only").
//
// Fire times are local wall-clock times (the TZ zone). Across daylight-saving changes:
//   - a job whose hour field names particular hours fires once for each wall-clock time it names:
//     times the clocks jump over fire at the first instant after the jump (several such times fire
//     once), times the clocks repeat fire on the first pass only;
//   - a job that runs every hour (hour field "*") follows the real clock: it fires at each instant
//     whose wall-clock time matches, so it keeps running through a repeated hour and has nothing
//     to fire for the wall-clock times that do not exist.

#include <cstdint>
#include <vector>

#include "cron/local_zone.h"
#include "cron/schedule.h"

namespace zolvex::cron {

// The years an extended expression is restricted to.
struct YearRule {
  enum class Kind {
    kAny,    // every year
    kRange,  // from `first` to `last`, both included (no year when first > last)
    kList,   // one of `years`
  };
  Kind kind = Kind::kAny;
  int first = 0;
  int last = 0;
  std::vector<int> years;

  bool Allows(int year) const;
  // The last year the rule allows; INT_MAX when unbounded.
  int LastYear() const;

  friend bool operator==(const YearRule&, const YearRule&) = default;
};

struct CronFields {
  std::uint64_t seconds = 0;       // bits 0-59
  std::uint64_t minutes = 0;       // bits 0-59
  std::uint32_t hours = 0;         // bits 0-23
  std::uint32_t days = 0;          // bits 1-31
  std::uint16_t months = 0;        // bits 1-12
  std::uint8_t weekdays = 0;       // bits 0-6, Sunday 0
  bool days_wildcard = false;      // the day-of-month field was "*" or "?"
  bool weekdays_wildcard = false;  // the day-of-week field was "*" or "?"
  bool last_day_only = false;      // fire only on the last day of the month
  YearRule years;

  friend bool operator==(const CronFields&, const CronFields&) = default;
};

class CronSpec final : public Schedule {
 public:
  explicit CronSpec(CronFields fields) : fields_(std::move(fields)) {}

  const CronFields& Fields() const { return fields_; }
  std::optional<TimePoint> Next(TimePoint after) const override;

  // The first civil time at or after `from` that the fields match, searching no later than
  // the end of `last_year`; nullopt when there is none.
  std::optional<Civil> NextCivil(Civil from, int last_year) const;
  bool DayMatches(int year, int month, int day) const;

 private:
  bool EveryHour() const;

  CronFields fields_;
};

}  // namespace zolvex::cron
