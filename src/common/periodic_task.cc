#include "common/periodic_task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace zolvex {

// The timer's handler holds only a weak reference: the task's owner alone keeps the state, so the
// timer is never destroyed by the io_context's own shutdown.
struct PeriodicTask::State : std::enable_shared_from_this<PeriodicTask::State> {
  State(boost::asio::io_context& io, std::chrono::steady_clock::duration every,
        std::function<void()> run)
      : timer(io), interval(every), fn(std::move(run)) {}

  // Callers hold `mu`; every use of the timer happens under it.
  void Arm() {
    timer.expires_after(interval);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Tick();
    });
  }

  void Tick() {
    std::lock_guard lock(mu);
    if (stopped) return;
    fn();
    Arm();
  }

  std::mutex mu;
  bool stopped = false;
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::duration interval;
  std::function<void()> fn;
};

PeriodicTask::PeriodicTask(boost::asio::io_context& io,
                           std::chrono::steady_clock::duration interval, std::function<void()> fn)
    : state_(std::make_shared<State>(io, interval, std::move(fn))) {
  std::lock_guard lock(state_->mu);
  state_->Arm();
}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->timer.cancel();
}

}  // namespace zolvex
