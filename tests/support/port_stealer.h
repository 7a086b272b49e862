#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace zedevared_uzo::testing {

// Takes loopback ports as the other programs of a busy machine do: listeners
// on 127.0.0.1:0 that share their port (SO_REUSEPORT), a few thousand a
// second, each held about 0.2 s. A port that a test chose and released may be
// handed to one of them before the test's server binds it. Bounded: it stops
// when destroyed, after `limit`, or after `max_listeners` listeners.
class PortStealer {
 public:
  explicit PortStealer(std::chrono::seconds limit = std::chrono::seconds(300), size_t max_listeners = 1'000'000);
  ~PortStealer();
  PortStealer(const PortStealer&) = delete;
  PortStealer& operator=(const PortStealer&) = delete;

  // How many listeners it has opened so far.
  size_t opened() const { return opened_.load(); }

 private:
  void run(std::chrono::seconds limit, size_t max_listeners);

  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::thread thread_;
};

}  // namespace zedevared_uzo::testing
