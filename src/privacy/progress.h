#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zedevared_uzo::privacy {

// Where a long backup or restore reports to: `progress` events (stage, done,
// total) and, in the test profile only, the crash-test pause points.
class Reporter {
 public:
  using Send = std::function<void(std::string_view stage, uint64_t done, uint64_t total)>;

  Reporter() = default;
  // `pause_dir`: the folder that receives pause markers; empty outside the
  // test profile, where no pause ever happens.
  Reporter(Send send, std::filesystem::path pause_dir) : send_(std::move(send)), pause_dir_(std::move(pause_dir)) {}

  // A stage begins or ends: always sent.
  void stage(std::string_view name, uint64_t done, uint64_t total);
  // A step is finished: the pause point of that name.
  void step(std::string_view name) const { pause(name); }
  // Bytes moved within a stage: sent at most every 250 ms, and a pause point
  // named after the stage is offered every few MiB.
  void bytes(std::string_view name, uint64_t done, uint64_t total);

  // Test profile only: when SORVI_TEST_PAUSE_AT names this point, writes the
  // marker file "<pause_dir>/paused-<name>" and waits until it is removed.
  void pause(std::string_view name) const;

  static constexpr uint64_t kPauseEveryBytes = 4ull << 20;

 private:
  Send send_;
  std::filesystem::path pause_dir_;
  std::chrono::steady_clock::time_point last_sent_{};
  uint64_t last_pause_at_ = 0;
};

}  // namespace zedevared_uzo::privacy
