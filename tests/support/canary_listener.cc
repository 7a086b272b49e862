/*
 * Binds a loopback port picked by the kernel, then runs one thread that accepts, counts and closes
 * connections. The destructor raises the flag the thread reads, joins it, and only then closes the
 * socket both use.
 */
#include "support/canary_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zedevared_uzo::testing {

CanaryListener::CanaryListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot open the canary listener");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds the destructor's wait: without it, an idle poll would never look
      // at stopping_ again.
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      close(client);
    }
  });
}

CanaryListener::~CanaryListener() {
  stopping_ = true;
  thread_.join();
  close(fd_);
}

}  // namespace zedevared_uzo::testing
