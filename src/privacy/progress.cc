/*
 * Passes progress on to a callback and lets a test hold the work at a named point. A stage is sent
 * at once, while byte counts are sent at most every 250 ms; a pause writes a marker file and
 * blocks until someone deletes it.
 */
#include "privacy/progress.h"

#include <thread>

#include "platform/data_dir.h"
#include "platform/fs.h"

namespace zedevared_uzo::privacy {

namespace {
constexpr auto kMinInterval = std::chrono::milliseconds(250);
}

void Reporter::stage(std::string_view name, uint64_t done, uint64_t total) {
  if (send_) send_(name, done, total);
  last_sent_ = std::chrono::steady_clock::now();
  last_pause_at_ = 0;
}

void Reporter::bytes(std::string_view name, uint64_t done, uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (send_ && now - last_sent_ >= kMinInterval) {
    send_(name, done, total);
    last_sent_ = now;
  }
  // A count below the last mark means a new run of bytes began; without the reset the unsigned
  // subtraction below would wrap and pause too early.
  if (done < last_pause_at_) last_pause_at_ = 0;
  if (done - last_pause_at_ >= kPauseEveryBytes) {
    last_pause_at_ = done;
    pause(std::string(name) + "-bytes");
  }
}

void Reporter::pause(std::string_view name) const {
  if (pause_dir_.empty()) return;
  const auto wanted = platform::environment("SORVI_TEST_PAUSE_AT");
  if (!wanted || *wanted != name) return;
  const std::filesystem::path marker = pause_dir_ / ("paused-" + std::string(name));
  if (!platform::durable_write(marker, std::string(name))) return;
  std::error_code ec;
  while (std::filesystem::exists(marker, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace zedevared_uzo::privacy
