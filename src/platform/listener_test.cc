#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "support/bound_port.h"

namespace zedevared_uzo::platform {
namespace {

TEST(ListenerTest, ReadsListenersOfOnePortFromTheTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0 20 4\n"
      "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1 0 100 0\n"
      "   3: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 444 1 0 100 0\n";
  EXPECT_EQ(listening_inodes(table, 8080), (std::set<uint64_t>{111, 444}));  // the connected socket is no listener
  EXPECT_EQ(listening_inodes(table, 8081), (std::set<uint64_t>{333}));
  EXPECT_TRUE(listening_inodes(table, 80).empty());
  EXPECT_TRUE(listening_inodes("header only\n", 8080).empty());
}

// A loopback listener on a free port, held by this process.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port = ntohs(addr.sin_port);
  }
};

TEST(ListenerTest, TellsTheHolderOfAPortFromAnyOtherProcess) {
  Listener listener;
  EXPECT_TRUE(process_listens_on(::getpid(), listener.port));
  // A child that holds no copy of the socket is not its holder.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(listener.fd.get());
    ::close(ready[0]);
    ::close(ready[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  (void)::read(ready[0], &byte, 1);  // ends when the child has closed its copies
  ::close(ready[0]);
  EXPECT_FALSE(process_listens_on(child, listener.port));
  EXPECT_EQ(port_holder(child, listener.port), PortHolder::kOther);
  EXPECT_EQ(port_holder(::getpid(), listener.port), PortHolder::kProcess);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // A port this process holds without listening on it: no other program can
  // be handed it while the test looks, as a released port could.
  const testing::BoundPort bound;
  EXPECT_FALSE(process_listens_on(::getpid(), bound.port()));  // nothing listens there
  EXPECT_EQ(port_holder(::getpid(), bound.port()), PortHolder::kNone);
}

}  // namespace
}  // namespace zedevared_uzo::platform
