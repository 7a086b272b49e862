#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace zedevared_uzo::testing {

// Takes loopback ports as the other programs of a busy machine do. `take`
// binds a port that a test's server is about to use, as a program naming that
// very port does, with a listener that shares it (SO_REUSEPORT), as HTTP
// libraries bind by default; it holds at most `max_taken` such ports, the
// oldest given back first. With `port_zero_listeners` it also opens listeners
// on 127.0.0.1:0, a few thousand a second, each held about 0.2 s, as the
// system hands out ports to other programs: only for a network namespace of
// the test's own (`run_in_own_network`), since on the machine's loopback it
// would take its share of every other program's ports. Everything it holds is
// given back when it is destroyed, and the listeners stop after `limit`.
class PortStealer {
 public:
  explicit PortStealer(bool port_zero_listeners, size_t max_taken = 8,
                       std::chrono::seconds limit = std::chrono::seconds(300));
  ~PortStealer();
  PortStealer(const PortStealer&) = delete;
  PortStealer& operator=(const PortStealer&) = delete;

  // Binds 127.0.0.1:`port` and listens on it; false when it could not.
  bool take(uint16_t port);

  // How many ports `take` has bound, and how many port-0 listeners were opened.
  size_t taken() const { return taken_.load(); }
  size_t opened() const { return opened_.load(); }
  // How many connections came to the ports `take` bound (a request meant for
  // a server that went to this other program instead).
  size_t connections();

 private:
  void run(std::chrono::seconds limit);

  const size_t max_taken_;
  std::mutex mutex_;
  std::deque<int> held_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> taken_{0};
  std::atomic<size_t> opened_{0};
  size_t connections_ = 0;
  std::thread thread_;
};

// Whether this process is the run that `run_in_own_network` started.
bool in_own_network();

// Runs the current test again, alone, in a child of this test program that
// has a network namespace of its own with its loopback up, so that what the
// test does to loopback ports reaches no other program. The child's output
// joins this program's. Gives the child's exit status (0 when its test
// passed), or nothing when the system does not let the test make a namespace
// (no privilege), and the test then runs where it is.
std::optional<int> run_in_own_network();

}  // namespace zedevared_uzo::testing
