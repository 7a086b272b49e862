#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/cancellation.h"

namespace zedevared_uzo {

// Running long tasks by key (a conversation id, a model key): at most one
// per key, each with its own cancellation token. Thread-safe.
class TaskRegistry {
 public:
  // What a registered task holds; dropping it releases the key.
  class Handle {
   public:
    Handle(Handle&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)), token_(other.token_) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle();
    const std::string& key() const { return key_; }
    const CancellationToken& token() const { return token_; }

   private:
    friend class TaskRegistry;
    Handle(TaskRegistry* registry, std::string key, CancellationToken token)
        : registry_(registry), key_(std::move(key)), token_(std::move(token)) {}
    TaskRegistry* registry_;
    std::string key_;
    CancellationToken token_;
  };

  // None when the key is present already (or the registry is unusable).
  std::optional<Handle> register_task(std::string_view key);
  // True when a task with that key was found and told to stop.
  bool cancel_by_key(std::string_view key);
  // True while any task is registered or the registry is unusable.
  bool is_busy() const;

 private:
  void release(const std::string& key);

  mutable std::mutex mutex_;
  // Set when an update failed half-way; the registry then refuses work.
  bool poisoned_ = false;
  std::unordered_map<std::string, CancellationToken> tasks_;
};

}  // namespace zedevared_uzo
