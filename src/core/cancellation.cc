/*
 * Implements a cancellation flag whose state is shared by token copies and registrations.
 * Cancelling takes the callbacks out under one mutex and runs them under another, which is also
 * what makes reset() wait for them. Where both mutexes are needed, callback_mutex is locked first.
 */
#include "core/cancellation.h"

#include <vector>

namespace zedevared_uzo {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard callbacks_lock(state_->callback_mutex);
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    // A second cancel() gets here only after the first has finished its callbacks.
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  // The state mutex is free here, so a callback may call is_cancelled().
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  // Runs outside the lock; the empty registration returned has nothing to undo.
  callback();
  return Registration();
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Unregisters the callback held so far before taking over the other one.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancellationToken::Registration::reset() {
  if (!state_) return;
  // Waits for a cancel() that is running callbacks right now.
  std::lock_guard callbacks_lock(state_->callback_mutex);
  {
    std::lock_guard lock(state_->mutex);
    // Erases nothing if cancel() has already taken the callbacks.
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace zedevared_uzo
