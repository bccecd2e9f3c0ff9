#pragma once

// A schedule: when a job runs next. Implementations are immutable once built, so one schedule may
// be shared by any number of entries and asked from any thread.

#include <memory>
#include <optional>

#include "common/time_text.h"

namespace zolvex::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;

  // The first fire time strictly after `after`, always on a whole second; nullopt when the schedule
  // never fires again.
  virtual std::optional<TimePoint> Next(TimePoint after) const = 0;
};

using SchedulePtr = std::shared_ptr<const Schedule>;

}  // namespace zolvex::cron
