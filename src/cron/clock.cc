#include "cron/clock.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace zolvex::cron {

namespace {

// Wall-clock time and the steady clock drift apart when the system clock is stepped; a wait of at
// most this long bounds how late a step makes a run.
constexpr auto kLongestWait = std::chrono::minutes(1);

class SystemAlarm final : public Alarm {
 public:
  explicit SystemAlarm(boost::asio::io_context& io) : timer_(io) {}

  void Set(TimePoint at, std::function<void()> fire) override {
    auto wait = std::clamp<std::chrono::steady_clock::duration>(
        at - std::chrono::system_clock::now(), std::chrono::steady_clock::duration::zero(),
        kLongestWait);
    timer_.expires_after(wait);
    // The handler owns what it calls and never touches the alarm, which may be gone by then.
    timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
  }

  void Cancel() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Alarm> NewAlarm(boost::asio::io_context& io) override {
    return std::make_unique<SystemAlarm>(io);
  }
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

}  // namespace zolvex::cron
