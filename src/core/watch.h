#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/cancellation.h"

namespace zedevared_uzo {

// A value that threads can wait on: every set() bumps a version and wakes the
// waiters. Thread-safe.
template <class T>
class WatchValue {
 public:
  explicit WatchValue(T initial = T{}) : value_(std::move(initial)) {}

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    cv_.notify_all();
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Waits until `pred(value)` holds, the timeout passes or `token` (when
  // given) is cancelled. Returns the value seen last; check it with pred.
  template <class Pred>
  T wait_until(Pred pred, std::chrono::milliseconds timeout, const CancellationToken* token = nullptr) const {
    CancellationToken::Registration registration;
    if (token != nullptr) {
      registration = token->on_cancel([this] {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return pred(value_) || (token != nullptr && token->is_cancelled()); });
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  T value_;
  uint64_t version_ = 0;
};

}  // namespace zedevared_uzo
