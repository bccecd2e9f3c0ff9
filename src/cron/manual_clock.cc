/*
 * Keeps the time and the set of live alarms in one shared block under one mutex. Moving the clock
 * or arming an alarm checks for due alarms and posts their callbacks, so nothing fires until the
 * io_context is run.
 */
#include "cron/manual_clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <set>

namespace zolvex::cron {

struct ManualClock::Shared {
  std::mutex mu;
  TimePoint now;
  std::set<ManualAlarm*> alarms;

  // Callers hold `mu`.
  void PostDue();
};

// Registers itself by raw pointer for its whole life; the destructor takes the lock, so it cannot
// vanish while PostDue walks the set.
class ManualClock::ManualAlarm final : public Alarm {
 public:
  ManualAlarm(std::shared_ptr<ManualClock::Shared> shared, boost::asio::io_context& io)
      : shared_(std::move(shared)), io_(io) {
    std::lock_guard lock(shared_->mu);
    shared_->alarms.insert(this);
  }
  ~ManualAlarm() override {
    std::lock_guard lock(shared_->mu);
    shared_->alarms.erase(this);
  }

  void Set(TimePoint at, std::function<void()> fire) override {
    std::lock_guard lock(shared_->mu);
    at_ = at;
    fire_ = std::move(fire);
    shared_->PostDue();
  }

  // Does not recall a callback that has already been posted.
  void Cancel() override {
    std::lock_guard lock(shared_->mu);
    at_.reset();
    fire_ = nullptr;
  }

  // Under the clock's lock.
  void PostIfDue(TimePoint now) {
    if (!at_ || *at_ > now) return;
    // Disarmed before posting, so one Set fires at most once. Posting instead of calling matters:
    // the mutex is held here, and a callback that armed its alarm again would lock it twice.
    at_.reset();
    boost::asio::post(io_, std::exchange(fire_, nullptr));
  }

 private:
  std::shared_ptr<ManualClock::Shared> shared_;
  boost::asio::io_context& io_;
  std::optional<TimePoint> at_;
  std::function<void()> fire_;
};

void ManualClock::Shared::PostDue() {
  for (ManualAlarm* alarm : alarms) alarm->PostIfDue(now);
}

ManualClock::ManualClock(TimePoint start) : shared_(std::make_shared<Shared>()) {
  shared_->now = start;
}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const {
  std::lock_guard lock(shared_->mu);
  return shared_->now;
}

std::unique_ptr<Alarm> ManualClock::NewAlarm(boost::asio::io_context& io) {
  return std::make_unique<ManualAlarm>(shared_, io);
}

void ManualClock::Set(TimePoint now) {
  std::lock_guard lock(shared_->mu);
  shared_->now = now;
  shared_->PostDue();
}

void ManualClock::Advance(TimePoint::duration by) {
  std::lock_guard lock(shared_->mu);
  shared_->now += by;
  shared_->PostDue();
}

}  // namespace zolvex::cron
