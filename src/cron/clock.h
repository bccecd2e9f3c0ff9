#pragma once

// The time a scheduler reads and waits on. The system clock in the service; a ManualClock in tests.

#include <functional>
#include <memory>

#include "common/time_text.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zolvex::cron {

// One pending wake-up call. Set and Cancel are not thread-safe: the owner serialises them. A call
// already on its way when the alarm is set again or cancelled may still arrive, and a clock may
// call early (the system clock never waits longer than a minute at a time, so that a step of the
// wall clock is noticed): the receiver checks the time itself.
class Alarm {
 public:
  virtual ~Alarm() = default;  // Cancels.

  // Calls `fire` once, on the io_context's threads, when the clock reaches `at`; replaces the call
  // set before.
  virtual void Set(TimePoint at, std::function<void()> fire) = 0;
  virtual void Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // An alarm whose calls run on `io`, which must outlive it.
  virtual std::unique_ptr<Alarm> NewAlarm(boost::asio::io_context& io) = 0;
};

// The system's wall clock, waited on with steady timers of the io_context. Thread-safe.
Clock& SystemClock();

}  // namespace zolvex::cron
