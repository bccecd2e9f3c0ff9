#pragma once

// A clock that moves only when told to, for tests: Set and Advance move it and post the calls of
// the alarms that have come due onto their io_contexts (run them with io.poll() or io.run_for()).
//
// Thread-safe.

#include <memory>

#include "cron/clock.h"

namespace zolvex::cron {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const override;
  std::unique_ptr<Alarm> NewAlarm(boost::asio::io_context& io) override;

  void Set(TimePoint now);
  void Advance(TimePoint::duration by);

 private:
  struct Shared;
  class ManualAlarm;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zolvex::cron
