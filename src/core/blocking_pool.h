#pragma once

#include <cstddef>
#include <future>
#include <type_traits>

#include "core/serial_worker.h"

namespace zedevared_uzo {

// A small fixed pool of threads for blocking work (file extraction, hashing,
// archives), so that such work never holds a command's or the runtime's
// thread. Jobs start in submission order, several at a time. Thread-safe.
class BlockingPool {
 public:
  // Starts `threads` workers (at least one).
  explicit BlockingPool(size_t threads) : workers_("rz-blocking", threads) {}
  // Runs every job already submitted, then joins the workers.
  ~BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work`; its result (or exception) arrives through the future.
  template <class F>
  auto submit(F work) -> std::future<std::invoke_result_t<F&>> {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(work));
    auto result = task.get_future();
    workers_.submit([task = std::move(task)]() mutable { task(); });
    return result;
  }

  size_t size() const { return workers_.size(); }

 private:
  SerialWorker workers_;
};

}  // namespace zedevared_uzo
