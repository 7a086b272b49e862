/*
 * Runs posted jobs on a fixed set of workers that share one queue under a mutex.
 */
#include "core/blocking_pool.h"

#include <algorithm>

namespace zedevared_uzo {

BlockingPool::BlockingPool(size_t threads) {
  // With no worker at all, posted jobs would never run.
  const size_t count = std::max<size_t>(threads, 1);
  workers_.reserve(count);
  for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker cannot miss it between its check and its sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BlockingPool::run() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so others can post and take jobs.
    job();
  }
}

}  // namespace zedevared_uzo
