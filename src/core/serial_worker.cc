/*
 * Runs queued jobs on a fixed set of threads that share one queue, one mutex and one condition
 * variable. Submitting raises one counter and finishing raises another, and draining waits for the
 * second to reach the value the first had at the call. Stopping sets a flag that threads obey once
 * the queue is empty.
 */
#include "core/serial_worker.h"

#include <pthread.h>

#include <algorithm>

#include "core/log.h"

namespace zedevared_uzo {

SerialWorker::SerialWorker(std::string name, size_t threads) : name_(std::move(name)) {
  const size_t count = std::max<size_t>(threads, 1);
  threads_.reserve(count);
  try {
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the program, so threads already started are joined here.
    stop();
    throw;
  }
}

SerialWorker::~SerialWorker() { stop(); }

bool SerialWorker::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    ++submitted_;
  }
  // Idle workers and drain() callers wait on the same variable; waking just one could pick a
  // drain() caller and leave the job unnoticed.
  cv_.notify_all();
  return true;
}

void SerialWorker::drain() {
  std::unique_lock lock(mutex_);
  const uint64_t target = submitted_;
  cv_.wait(lock, [&] { return finished_ >= target; });
}

void SerialWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A separate mutex, because the workers need mutex_ to empty the queue while this call joins
  // them.
  std::lock_guard join_lock(join_mutex_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void SerialWorker::loop() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and everything queued has run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Running unlocked lets other threads take jobs and lets the job itself call submit().
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::get("zedevared_uzo::core")->error("a job on {} failed: {}", name_, e.what());
    } catch (...) {
      log::get("zedevared_uzo::core")->error("a job on {} failed", name_);
    }
    job = nullptr;  // what the job held is released before it counts as finished
    lock.lock();
    ++finished_;
    cv_.notify_all();
  }
}

}  // namespace zedevared_uzo
