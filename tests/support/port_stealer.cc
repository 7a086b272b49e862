#include "support/port_stealer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zedevared_uzo::testing {

namespace {

constexpr char kOwnNetworkVariable[] = "RZ_TEST_OWN_NETWORK";
// The child's exit status when it could not make its namespace.
constexpr int kNoNamespace = 77;

// A listener on 127.0.0.1:`port` (0: any) that lets others share its port,
// never blocking in accept; -1 on failure.
int open_sharing_listener(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts and closes the connections waiting on a listener; how many.
size_t accept_waiting(int listener) {
  size_t accepted = 0;
  for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++accepted) {
    ::close(fd);
  }
  return accepted;
}

// Brings the namespace's loopback interface up; only system calls, as it
// runs between fork and exec.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

}  // namespace

PortStealer::PortStealer(bool port_zero_listeners, size_t max_taken, std::chrono::seconds limit)
    : max_taken_(max_taken) {
  if (port_zero_listeners) thread_ = std::thread([this, limit] { run(limit); });
}

PortStealer::~PortStealer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (const int fd : held_) ::close(fd);
}

bool PortStealer::take(uint16_t port) {
  const int fd = open_sharing_listener(port);
  if (fd < 0) return false;
  const std::lock_guard lock(mutex_);
  held_.push_back(fd);
  while (held_.size() > max_taken_) {
    connections_ += accept_waiting(held_.front());
    ::close(held_.front());
    held_.pop_front();
  }
  ++taken_;
  return true;
}

size_t PortStealer::connections() {
  const std::lock_guard lock(mutex_);
  for (const int fd : held_) connections_ += accept_waiting(fd);
  return connections_;
}

void PortStealer::run(std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kHold = std::chrono::milliseconds(200);
  // At most this many held at once: about 0.2 s of 3,000 a second.
  constexpr size_t kMaxHeld = 800;
  const auto deadline = Clock::now() + limit;
  std::deque<std::pair<Clock::time_point, int>> held;
  while (!stop_ && Clock::now() < deadline) {
    const auto now = Clock::now();
    while (!held.empty() && (held.front().first <= now || held.size() >= kMaxHeld)) {
      ::close(held.front().second);
      held.pop_front();
    }
    for (int i = 0; i < 3; ++i) {
      const int fd = open_sharing_listener(0);
      if (fd < 0) continue;
      held.emplace_back(now + kHold, fd);
      ++opened_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& entry : held) ::close(entry.second);
}

bool in_own_network() { return std::getenv(kOwnNetworkVariable) != nullptr; }

std::optional<int> run_in_own_network() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Everything the child needs is made before the fork: between fork and exec
  // a child of a program with threads makes system calls only.
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const std::string marker = std::string(kOwnNetworkVariable) + "=1";
  std::vector<char*> argv = {const_cast<char*>("own-network"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(marker.c_str()));
  envp.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) ::_exit(kNoNamespace);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zedevared_uzo::testing
