#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace zedevared_uzo::testing {

// An HTTP (or, with httplib::SSLServer, HTTPS) server on 127.0.0.1 with a
// port of its own (bound to port 0 and read back), for tests. Register handlers on server() before start(); stops
// and joins in the destructor.
template <class Server>
class BasicLoopbackServer {
 public:
  template <class... Args>
  explicit BasicLoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {
    // The port is this server's alone: without SO_REUSEPORT (which the
    // library sets by default) another server told the same port fails to
    // bind it instead of listening beside this one.
    server_.set_socket_options([](auto sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }
  ~BasicLoopbackServer() { stop(); }
  BasicLoopbackServer(const BasicLoopbackServer&) = delete;
  BasicLoopbackServer& operator=(const BasicLoopbackServer&) = delete;

  Server& server() { return server_; }
  // Binds and starts serving; returns the port.
  int start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  Server server_;
  std::thread thread_;
  int port_ = 0;
};

using LoopbackServer = BasicLoopbackServer<httplib::Server>;
using TlsLoopbackServer = BasicLoopbackServer<httplib::SSLServer>;

}  // namespace zedevared_uzo::testing
