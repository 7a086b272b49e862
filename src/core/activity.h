#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/result.h"

namespace zedevared_uzo {

// Keeps chat replies and document embedding apart on computers that cannot
// hold both models: counts the chat slots and the embedding slots held, and
// remembers whether the last stop of the embedding engine failed.
// Thread-safe; shared by reference counting.
class ActivityTracker : public std::enable_shared_from_this<ActivityTracker> {
 public:
  enum class Kind { kEmbedding = 0, kChat = 1 };

  // One held slot; dropping it releases the slot. Owned by one operation.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : tracker_(std::move(other.tracker_)), kind_(other.kind_) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    Kind kind() const { return kind_; }

   private:
    friend class ActivityTracker;
    Guard(std::shared_ptr<ActivityTracker> tracker, Kind kind) : tracker_(std::move(tracker)), kind_(kind) {}
    void release();
    std::shared_ptr<ActivityTracker> tracker_;
    Kind kind_;
  };

  static std::shared_ptr<ActivityTracker> create() { return std::shared_ptr<ActivityTracker>(new ActivityTracker()); }

  // With `force`, always takes a slot; otherwise only while no chat slot is held.
  std::optional<Guard> try_acquire_embedding_slot(bool force);
  // With `force`, always takes a slot; otherwise fails with
  // "process_cleanup_failed" after a failed stop, else "embedding_busy" while
  // an embedding slot is held.
  Result<Guard> acquire_chat_slot(bool force);

  uint32_t active_chat_count() const;
  uint32_t active_embedding_count() const;
  bool process_cleanup_failed() const;
  // Records the outcome of the latest stop of the embedding engine process.
  void record_stop_result(bool failed);

 private:
  ActivityTracker() = default;
  void release(Kind kind);

  mutable std::mutex mutex_;
  uint32_t embedding_ = 0;
  uint32_t chat_ = 0;
  bool process_cleanup_failed_ = false;
};

}  // namespace zedevared_uzo
