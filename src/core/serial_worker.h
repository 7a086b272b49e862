#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zedevared_uzo {

// Runs jobs in the order they were submitted on named threads of its own:
// one thread (the default) runs them one after another; with more threads,
// up to that many run at once, each started in submission order (the
// blocking pool). Thread-safe.
//
// - A job that throws is logged and the worker goes on with the next one.
// - stop() refuses new jobs, runs every job queued before it to the end,
//   then ends the thread. submit() after stop() returns false and drops the
//   job without running it.
// - drain() and stop() must not be called from one of the worker's own jobs.
class SerialWorker {
 public:
  // Starts the threads (at least one; the name is cut to the system's 15
  // characters). Throws std::system_error when no thread can be made.
  explicit SerialWorker(std::string name, size_t threads = 1);
  // stop().
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job`; false (and the job is dropped) once stop() was called.
  bool submit(std::move_only_function<void()> job);

  // Waits until every job submitted before the call has finished, the one
  // running now included.
  void drain();

  // Refuses new jobs, runs the queued ones, and joins the threads. Idempotent.
  void stop();

  // The number of threads.
  size_t size() const { return threads_.size(); }

 private:
  void loop();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  uint64_t submitted_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  std::mutex join_mutex_;  // one stop() joins; the others wait for it
  std::vector<std::thread> threads_;
};

}  // namespace zedevared_uzo
