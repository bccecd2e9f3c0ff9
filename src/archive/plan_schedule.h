#pragma once

// When a plan's job fires: every N days, N weeks on a weekday, or N months on a day of the month,
// at a time of day in the service's local zone; yearly plans use their cron expression.
//
// Schedules are immutable once built (cron::Schedule), so the scheduler may ask them from any
// thread.

#include <string_view>

#include "archive/cycle_config.h"
#include "common/error.h"
#include "cron/schedule.h"

namespace zolvex::archive {

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS" or "HH:MM" on the 24-hour clock; the hour may have one digit, minutes and seconds two.
Result<TimeOfDay> ParseHms(std::string_view text);

// The schedule of a validated plan. Day, week and month periods count from the first fire time
// after `now` (the moment the job is scheduled); a "year" plan fires by its cron expression every
// year (whether a year does work is the caller's business). Errors are plain: an unknown cycle
// type ("不支持的周期类型: %s") or a time of day the rule cannot use.
Result<cron::SchedulePtr> PlanSchedule(const CycleConfig& plan, TimePoint now);

}  // namespace zolvex::archive
