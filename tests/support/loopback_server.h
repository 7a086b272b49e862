#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace zedevared_uzo::testing {

// An HTTP server on 127.0.0.1 with a free port, for tests. Register handlers
// on server() before start(); stops and joins in the destructor.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds and starts serving; returns the port.
  int start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path = "/") const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace zedevared_uzo::testing
