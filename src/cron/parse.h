#pragma once

// Cron expressions, as the service's schedulers take them.
//
// Standard form: six fields separated by blanks, seconds first:
//   second (0-59) minute (0-59) hour (0-23) day-of-month (1-31) month (1-12 or JAN-DEC)
//   day-of-week (0-6 or SUN-SAT, 7 is Sunday too)
// Each field is a comma-separated list of items; an item is "*" or "?" (every value), a value, or
// a range "a-b", each optionally followed by a step "/n" ("a/n" runs from a to the field's
// maximum). Names are case-insensitive. When both day fields are restricted a day matching either
// one fires; when one is "*" or "?" the other alone decides.
// Descriptors: "@yearly" (or "@annually"), "@monthly", "@weekly", "@daily" (or "@midnight"),
// "@hourly", and "@every <duration>" (ParseDurationText; whole seconds, at least one).
//
// Extended form (AddFuncExt): the same, where a day-of-month of exactly
// "L" means the last day of the month, and a seventh field restricts the years: "*" or "?" for
// every year, "a-b" for a range (both included), or a comma-separated list. Year texts that are
// not numbers are skipped, and a year field left with no usable restriction (a range without
// exactly two numbers, a list without any number) allows every year.
//
// Every error is a plain Error whose text names the expression and what is wrong with it.

#include <string_view>

#include "common/error.h"
#include "cron/cron_spec.h"
#include "cron/schedule.h"

namespace zolvex::cron {

Result<SchedulePtr> ParseStandard(std::string_view expression);
Result<SchedulePtr> ParseExtended(std::string_view expression);

// The fields of a six-field expression (no descriptors).
Result<CronFields> ParseFields(std::string_view expression);

}  // namespace zolvex::cron
