#pragma once

#include <atomic>
#include <thread>

namespace zedevared_uzo::testing {

// A TCP listener on 127.0.0.1 that only counts the connections made to it:
// a test that must reach nothing local points addresses at it and checks
// that the count stays zero.
class CanaryListener {
 public:
  CanaryListener();
  ~CanaryListener();
  CanaryListener(const CanaryListener&) = delete;
  CanaryListener& operator=(const CanaryListener&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zedevared_uzo::testing
