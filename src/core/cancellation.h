#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zedevared_uzo {

// A shared cancellation flag: copies share one state, cancel() sets it once
// and wakes every waiter and runs every registered callback. Thread-safe.
class CancellationToken {
 public:
  class Registration;

  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Waits until cancelled or the timeout passes; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // Runs `callback` once when the token is cancelled (at once, on this thread,
  // when it already is). The callback runs on the cancelling thread and must
  // not register or drop registrations of the same token. Dropping the
  // returned registration unregisters the callback and waits for a run of it
  // that is under way, so what the callback touches may be freed afterwards.
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    // Held while callbacks run and while one is unregistered.
    std::mutex callback_mutex;
    uint64_t next_id = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;

 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancellationToken;
    Registration(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
};

}  // namespace zedevared_uzo
