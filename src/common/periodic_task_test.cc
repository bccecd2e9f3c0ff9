/*
 * Runs PeriodicTask on real threads to show that runs repeat, do not overlap and end with the
 * task's destruction, then on a context that is not run until after Stop.
 */
#include "common/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zolvex {
namespace {

using namespace std::chrono_literals;

// An io_context run by `threads` threads until the fixture ends.
class IoThreads {
 public:
  // The guard keeps run from returning while no handler is queued.
  explicit IoThreads(int threads) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { Drain(); }
  // Lets queued handlers finish and joins the threads.
  void Drain() {
    guard_.reset();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  boost::asio::io_context& Io() { return io_; }

 private:
  // Declared first, so it is constructed before the guard that uses its executor and destroyed
  // after it.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

TEST(PeriodicTaskTest, RunsRepeatedlyWithoutOverlapUntilDestroyed) {
  IoThreads io(2);
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  {
    PeriodicTask task(io.Io(), 1ms, [&] {
      if (++active > 1) overlapped = true;
      std::this_thread::yield();
      --active;
      std::lock_guard lock(mu);
      ++runs;
      cv.notify_all();
    });
    // Declared after the task, so it is released first: the task's destructor waits for a run in
    // progress, and that run may need mu.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return runs >= 5; }));
  }
  int runs_at_destruction;
  {
    std::lock_guard lock(mu);
    runs_at_destruction = runs;
  }
  io.Drain();
  // Drain has joined the threads, so runs can be read without the lock.
  EXPECT_EQ(runs, runs_at_destruction);
  EXPECT_FALSE(overlapped);
}

TEST(PeriodicTaskTest, StopIsIdempotentAndNeedsNoRunningContext) {
  boost::asio::io_context io;
  int runs = 0;
  {
    PeriodicTask task(io, 1ms, [&] { ++runs; });
    task.Stop();
    task.Stop();
  }
  io.run();  // only the cancelled wait is left
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace zolvex
