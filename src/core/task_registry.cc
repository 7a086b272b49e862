#include "core/task_registry.h"

#include <algorithm>

namespace zedevared_uzo {

TaskRegistry::Handle::~Handle() {
  if (registry_ != nullptr) registry_->release(key_);
}

namespace {

// More held stops than conversations anyone keeps: older ones are stale.
constexpr size_t kMaxHeldStops = 1024;

}  // namespace

std::optional<TaskRegistry::Handle> TaskRegistry::register_task(std::string_view key, uint64_t requested) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  std::string k(key);
  if (tasks_.contains(k)) return std::nullopt;
  CancellationToken token;
  if (const auto held = held_stops_.find(k); held != held_stops_.end()) {
    if (held->second > requested) token.cancel();  // no task waits on it yet
    held_stops_.erase(held);
  }
  try {
    tasks_.emplace(k, token);
  } catch (...) {
    poisoned_ = true;
    return std::nullopt;
  }
  return Handle(this, std::move(k), std::move(token));
}

void TaskRegistry::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!poisoned_) tasks_.erase(key);
}

bool TaskRegistry::cancel_by_key(std::string_view key) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_ || tasks_.empty()) return false;
    const auto it = tasks_.find(std::string(key));
    if (it == tasks_.end()) return false;
    token = it->second;
  }
  // Cancelled outside the lock, so woken tasks can release their keys at once.
  token->cancel();
  return true;
}

bool TaskRegistry::cancel_or_hold(std::string_view key, uint64_t stop) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    std::string k(key);
    if (const auto it = tasks_.find(k); it != tasks_.end()) {
      token = it->second;
    } else {
      try {
        if (held_stops_.size() >= kMaxHeldStops) held_stops_.clear();
        uint64_t& held = held_stops_[std::move(k)];
        held = std::max(held, stop);
      } catch (...) {
        poisoned_ = true;
      }
      return false;
    }
  }
  // Cancelled outside the lock, so woken tasks can release their keys at once.
  token->cancel();
  return true;
}

bool TaskRegistry::is_busy() const {
  std::lock_guard lock(mutex_);
  return poisoned_ || !tasks_.empty();
}

}  // namespace zedevared_uzo
