#include "support/port_stealer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <utility>

namespace zedevared_uzo::testing {

namespace {

// A listener on 127.0.0.1:0 that lets others share its port; -1 on failure.
int open_sharing_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PortStealer::PortStealer(std::chrono::seconds limit, size_t max_listeners)
    : thread_([this, limit, max_listeners] { run(limit, max_listeners); }) {}

PortStealer::~PortStealer() {
  stop_ = true;
  thread_.join();
}

void PortStealer::run(std::chrono::seconds limit, size_t max_listeners) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kHold = std::chrono::milliseconds(200);
  // At most this many held at once: about 0.2 s of 3,000 a second.
  constexpr size_t kMaxHeld = 800;
  const auto deadline = Clock::now() + limit;
  std::deque<std::pair<Clock::time_point, int>> held;
  while (!stop_ && Clock::now() < deadline && opened_ < max_listeners) {
    const auto now = Clock::now();
    while (!held.empty() && (held.front().first <= now || held.size() >= kMaxHeld)) {
      ::close(held.front().second);
      held.pop_front();
    }
    for (int i = 0; i < 3; ++i) {
      const int fd = open_sharing_listener();
      if (fd < 0) continue;
      held.emplace_back(now + kHold, fd);
      ++opened_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& entry : held) ::close(entry.second);
}

}  // namespace zedevared_uzo::testing
