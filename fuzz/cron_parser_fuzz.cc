// Fuzz check of the cron expression parser and of fire times: any text either parses or fails
// with an error; a parsed expression's fire times are strictly later, on whole seconds, show a
// matching wall-clock time (or are the first instant after a clock change), and asking from any
// instant before a cron expression's fire time gives that same time.
//
// The input is the expression; its hash picks a time zone with clock changes and the instants
// asked from, around those changes.

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "cron/cron_spec.h"
#include "cron/every.h"
#include "cron/local_zone.h"
#include "cron/parse.h"

namespace {

using namespace zolvex::cron;
using zolvex::TimePoint;

struct Zone {
  const char* name;
  std::int64_t changes[2];  // its clock changes in 2026
};

// Lord Howe moves its clocks by half an hour; Santiago changes at midnight.
const Zone kZones[] = {
    {"Europe/Berlin", {1774746000, 1792890000}},
    {"America/New_York", {1772953200, 1793512800}},
    {"Australia/Lord_Howe", {1775314800, 1791041400}},
    {"America/Santiago", {1775358000, 1788667200}},
    {"UTC", {1767225600, 1782864000}},
};

[[noreturn]] void Violation(const char* what, std::string_view expression, TimePoint from) {
  std::fprintf(stderr, "cron invariant broken: %s\nexpression: %.*s\nfrom: %lld\n", what,
               static_cast<int>(expression.size()), expression.data(),
               static_cast<long long>(from.time_since_epoch() / std::chrono::seconds(1)));
  std::abort();
}

std::int64_t Seconds(TimePoint t) { return t.time_since_epoch() / std::chrono::seconds(1); }

bool Matches(const CronSpec& spec, TimePoint t) {
  Civil c = CivilFromSeconds(LocalCivilSeconds(Seconds(t)));
  const CronFields& f = spec.Fields();
  return ((f.seconds >> c.second) & 1) && ((f.minutes >> c.minute) & 1) &&
         ((f.hours >> c.hour) & 1) && ((f.months >> c.month) & 1) && f.years.Allows(c.year) &&
         spec.DayMatches(c.year, c.month, c.day);
}

void CheckFrom(const Schedule& schedule, std::string_view expression, TimePoint from) {
  auto next = schedule.Next(from);
  if (!next) return;
  if (*next <= from) Violation("a fire time not after the instant asked from", expression, from);
  if (*next != std::chrono::floor<std::chrono::seconds>(*next)) {
    Violation("a fire time off the whole second", expression, from);
  }
  if (const auto* spec = dynamic_cast<const CronSpec*>(&schedule)) {
    std::int64_t at = Seconds(*next);
    bool after_change = LocalOffset(at - 1) != LocalOffset(at);
    if (!Matches(*spec, *next) && !after_change) {
      Violation("a fire time whose wall-clock time does not match", expression, from);
    }
    // An interval counts from the instant asked from; a cron expression's times are fixed.
    auto middle = from + (*next - from) / 2;
    if (spec->Next(middle) != next) {
      Violation("an instant in between fires elsewhere", expression, from);
    }
  }
}

}  // namespace

extern "C" void ZolvexFuzzCronParser(const std::uint8_t* data, std::size_t size,
                                     std::uint32_t* features, std::size_t* count) {
  std::size_t max = *count;
  *count = 0;
  auto note = [&](std::uint32_t feature) {
    if (*count < max) features[(*count)++] = feature;
  };
  std::string_view expression(reinterpret_cast<const char*>(data), size);
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : expression) hash = (hash ^ c) * 1099511628211ULL;

  auto standard = ParseStandard(expression);
  auto extended = ParseExtended(expression);
  note(standard ? 1 : 2);
  note(extended ? 3 : 4);
  if (!standard)
    note(100 + static_cast<std::uint32_t>(std::hash<std::string>()(standard.error().Text()) % 997));
  if (standard && !extended)
    Violation("a standard expression the extended form refuses", expression, {});
  if (!extended) return;

  const Schedule& schedule = **extended;
  if (const auto* spec = dynamic_cast<const CronSpec*>(&schedule)) {
    const CronFields& f = spec->Fields();
    note(2000 + std::popcount(f.seconds) * 61 + std::popcount(f.minutes));
    note(6000 + std::popcount(f.hours) * 32 + std::popcount(f.days));
    note(9000 + std::popcount(f.months) * 8 + std::popcount(f.weekdays));
    note(9200 + f.days_wildcard * 4 + f.weekdays_wildcard * 2 + f.last_day_only);
    note(9300 + static_cast<std::uint32_t>(f.years.kind));
  } else {
    note(9400);
  }

  const Zone& zone = kZones[hash % std::size(kZones)];
  setenv("TZ", zone.name, 1);
  tzset();
  for (std::int64_t change : zone.changes) {
    for (std::int64_t delta : {-7200L, -1800L, -1L, 0L, 1L, 1800L, 3600L, 5400L}) {
      CheckFrom(schedule, expression, TimePoint(std::chrono::seconds(change + delta)));
    }
  }
  CheckFrom(
      schedule, expression,
      TimePoint(std::chrono::seconds(1767225600 + static_cast<std::int64_t>(hash % 315360000))));
}
