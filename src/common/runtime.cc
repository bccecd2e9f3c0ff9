/*
 * Drives one io_context from a fixed set of threads, and keeps a separate thread pool whose Stop
 * lets queued work finish first.
 */
#include "common/runtime.h"

#include "common/cpus.h"

namespace zolvex {

namespace {
std::size_t ThreadCount(std::size_t requested) {
  if (requested > 0) return requested;
  return UsableCpus();
}
}  // namespace

// threads_ is declared before io_, so it is already set when io_ takes it as its concurrency hint.
Runtime::Runtime(std::size_t threads)
    : threads_(ThreadCount(threads)), io_(static_cast<int>(threads_)) {}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  if (started_) return;
  started_ = true;
  // Must precede the threads: run() returns at once on a context without work, which would end the
  // workers.
  work_.emplace(io_.get_executor());
  workers_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

// started_ stays true, so a Start after Stop does nothing.
void Runtime::Stop() {
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads > 0 ? threads : 1) {}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Stop() { pool_.join(); }

}  // namespace zolvex
