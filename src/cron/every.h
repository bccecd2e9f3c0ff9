#pragma once

// "@every <duration>": a fixed interval counted from when the entry was scheduled, independent of
// the time zone.

#include <chrono>

#include "cron/schedule.h"

namespace zolvex::cron {

class EverySchedule final : public Schedule {
 public:
  // Whole seconds only: a fraction is dropped, and an interval under one second becomes one second.
  explicit EverySchedule(std::chrono::nanoseconds interval);

  std::chrono::seconds Interval() const { return interval_; }
  std::optional<TimePoint> Next(TimePoint after) const override;

 private:
  std::chrono::seconds interval_;
};

}  // namespace zolvex::cron
