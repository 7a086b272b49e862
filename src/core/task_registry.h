#pragma once

#include <cstdint>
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

  // The place of a request that comes after every stop.
  static constexpr uint64_t kAfterEveryStop = UINT64_MAX;

  // None when the key is present already (or the registry is unusable).
  // `requested` is the place of the request that asked for the task in the
  // order of requests: a stop held for the key (cancel_or_hold) that came
  // after it was meant for this task, which then starts stopped. A held stop
  // of the key is dropped either way: one that came before the request was
  // for an earlier task.
  std::optional<Handle> register_task(std::string_view key, uint64_t requested = kAfterEveryStop);
  // True when a task with that key was found and told to stop.
  bool cancel_by_key(std::string_view key);
  // cancel_by_key for the stop of request `stop`; when no task has the key,
  // the stop is held for the task of that key registered next, in case its
  // request came before the stop and its worker has not registered it yet.
  // Answers whether a task was found.
  bool cancel_or_hold(std::string_view key, uint64_t stop);
  // True while any task is registered or the registry is unusable.
  bool is_busy() const;

 private:
  void release(const std::string& key);

  mutable std::mutex mutex_;
  // Set when an update failed half-way; the registry then refuses work.
  bool poisoned_ = false;
  std::unordered_map<std::string, CancellationToken> tasks_;
  // Stops that found no task, by key: the place of the latest.
  std::unordered_map<std::string, uint64_t> held_stops_;
};

}  // namespace zedevared_uzo
