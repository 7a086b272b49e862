#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace zedevared_uzo::platform {

// The socket inodes of TCP listeners on local port `port` in a table in the
// format of /proc/net/tcp or /proc/net/tcp6 (header line first).
std::set<uint64_t> listening_inodes(std::string_view table, uint16_t port);

// Whether process `pid` itself holds a socket that listens on TCP port
// `port` (IPv4 or IPv6, any local address). False when nothing listens
// there, when only another process does, or when /proc cannot be read.
// Used before trusting a child's port: another program may have taken it
// after the free-port check.
bool process_listens_on(int pid, uint16_t port);

// Who holds the TCP listeners on local port `port` (IPv4 and IPv6).
enum class PortHolder {
  kNone,     // nothing listens there, or /proc cannot be read
  kProcess,  // process `pid` holds every listener of the port
  kOther,    // at least one listener is a socket that `pid` does not hold
};

// Whether a port that a child was told to use is the child's alone: a program
// that shares it (SO_REUSEPORT) or took it first gets kOther.
PortHolder port_holder(int pid, uint16_t port);

}  // namespace zedevared_uzo::platform
