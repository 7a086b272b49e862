#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace zedevared_uzo {

// A small fixed pool of threads for blocking work (file extraction, hashing,
// archives), so that such work never holds a command's or the runtime's
// thread. Jobs run in submission order, several at a time. Thread-safe.
class BlockingPool {
 public:
  // Starts `threads` workers (at least one).
  explicit BlockingPool(size_t threads);
  // Runs every job already submitted, then joins the workers.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work`; its result (or exception) arrives through the future.
  template <class F>
  auto submit(F work) -> std::future<std::invoke_result_t<F&>> {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(work));
    auto result = task.get_future();
    post([task = std::move(task)]() mutable { task(); });
    return result;
  }

  size_t size() const { return workers_.size(); }

 private:
  void post(std::move_only_function<void()> job);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                             // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace zedevared_uzo
