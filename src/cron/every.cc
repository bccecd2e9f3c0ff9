#include "cron/every.h"

#include <algorithm>

namespace zolvex::cron {

EverySchedule::EverySchedule(std::chrono::nanoseconds interval)
    : interval_(
          std::max(std::chrono::floor<std::chrono::seconds>(interval), std::chrono::seconds(1))) {}

std::optional<TimePoint> EverySchedule::Next(TimePoint after) const {
  // The whole second of `after` plus the interval: fire times stay on whole seconds.
  auto whole = std::chrono::floor<std::chrono::seconds>(after);
  if (whole > TimePoint::max() - interval_) return std::nullopt;
  return TimePoint(whole + interval_);
}

}  // namespace zolvex::cron
