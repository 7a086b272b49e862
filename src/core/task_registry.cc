#include "core/task_registry.h"

namespace zedevared_uzo {

TaskRegistry::Handle::~Handle() {
  if (registry_ != nullptr) registry_->release(key_);
}

std::optional<TaskRegistry::Handle> TaskRegistry::register_task(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  std::string k(key);
  if (tasks_.contains(k)) return std::nullopt;
  CancellationToken token;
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

bool TaskRegistry::is_busy() const {
  std::lock_guard lock(mutex_);
  return poisoned_ || !tasks_.empty();
}

}  // namespace zedevared_uzo
