#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zedevared_uzo {

// Runs jobs one after another, in the order they were submitted, on one
// named thread of its own. Thread-safe.
//
// - A job that throws is logged and the worker goes on with the next one.
// - stop() refuses new jobs, runs every job queued before it to the end,
//   then ends the thread. submit() after stop() returns false and drops the
//   job without running it.
// - drain() and stop() must not be called from one of the worker's own jobs.
class SerialWorker {
 public:
  // Starts the thread (its name is cut to the system's 15 characters).
  // Throws std::system_error when no thread can be made.
  explicit SerialWorker(std::string name);
  // stop().
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job`; false (and the job is dropped) once stop() was called.
  bool submit(std::function<void()> job);

  // Waits until every job submitted before the call has finished, the one
  // running now included.
  void drain();

  // Refuses new jobs, runs the queued ones, and joins the thread. Idempotent.
  void stop();

 private:
  void loop();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  uint64_t submitted_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  std::mutex join_mutex_;  // one stop() joins; the others wait for it
  std::thread thread_;
};

}  // namespace zedevared_uzo
