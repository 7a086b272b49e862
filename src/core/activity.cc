/*
 * Counts the held chat and embedding slots under one mutex and hands out guards that give their
 * slot back when dropped. Checking the other kind's count and raising its own happen under a
 * single lock, so a chat and an embedding cannot both slip past the check. Each guard shares
 * ownership of the tracker, which therefore outlives every held slot.
 */
#include "core/activity.h"

#include "core/error_codes.h"

#include <limits>

namespace zedevared_uzo {

namespace {
// Stops at the maximum, since wrapping to 0 would read as no slot held.
void saturating_increment(uint32_t& v) {
  if (v != std::numeric_limits<uint32_t>::max()) ++v;
}
void saturating_decrement(uint32_t& v) {
  if (v != 0) --v;
}
}  // namespace

ActivityTracker::Guard& ActivityTracker::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Overwriting the pointer alone would leave the old slot counted.
    release();
    tracker_ = std::move(other.tracker_);
    kind_ = other.kind_;
  }
  return *this;
}

void ActivityTracker::Guard::release() {
  if (tracker_) {
    tracker_->release(kind_);
    // An empty pointer marks a guard without a slot, so a repeated release or a moved-from guard
    // changes no count.
    tracker_.reset();
  }
}

std::optional<ActivityTracker::Guard> ActivityTracker::try_acquire_embedding_slot(bool force) {
  {
    std::lock_guard lock(mutex_);
    // Only chat blocks here; several embedding slots may be held together.
    if (!force && chat_ != 0) return std::nullopt;
    saturating_increment(embedding_);
  }
  return Guard(shared_from_this(), Kind::kEmbedding);
}

Result<ActivityTracker::Guard> ActivityTracker::acquire_chat_slot(bool force) {
  {
    std::lock_guard lock(mutex_);
    if (!force) {
      // Tested first, so a failed stop is reported even while embedding slots are held.
      if (process_cleanup_failed_) {
        return fail(coded_error(codes::kProcessCleanupFailed, "The previous model process did not exit."));
      }
      if (embedding_ != 0) return fail(coded_error(codes::kEmbeddingBusy, "Document indexing is still using memory."));
    }
    saturating_increment(chat_);
  }
  return Guard(shared_from_this(), Kind::kChat);
}

uint32_t ActivityTracker::active_chat_count() const {
  std::lock_guard lock(mutex_);
  return chat_;
}

uint32_t ActivityTracker::active_embedding_count() const {
  std::lock_guard lock(mutex_);
  return embedding_;
}

bool ActivityTracker::process_cleanup_failed() const {
  std::lock_guard lock(mutex_);
  return process_cleanup_failed_;
}

void ActivityTracker::record_stop_result(bool failed) {
  std::lock_guard lock(mutex_);
  process_cleanup_failed_ = failed;
}

void ActivityTracker::release(Kind kind) {
  std::lock_guard lock(mutex_);
  saturating_decrement(kind == Kind::kChat ? chat_ : embedding_);
}

}  // namespace zedevared_uzo
