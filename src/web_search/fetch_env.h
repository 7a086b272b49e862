#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_search/ip_address.h"

namespace zedevared_uzo::web_search {

// A blocking name lookup: the addresses in the resolver's order, or nothing
// when the lookup failed. It may block for long; callers race it with a
// deadline.
using Resolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host)>;

// What the guarded fetch uses of the world outside: how names resolve, where
// a checked connection really goes and which CAs are trusted. The shipped
// value uses the system's resolver and CAs; tests give a fake resolver and
// reroute checked public addresses to stand-in servers on loopback.
struct FetchEnv {
  Resolver resolve;
  // "address:port" (IPv6 in brackets) of a checked public address → a port on
  // 127.0.0.1, applied at the socket after every check.
  std::map<std::string, int> reroute;
  // With test values nothing leaves loopback: an address missing from the
  // reroute table is refused at the socket.
  bool loopback_only = false;
  // A CA bundle trusted in place of the system's; empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds resolve_timeout{5'000};

  // The system resolver and CAs, no reroute.
  static FetchEnv system();
  // No name resolves and nothing leaves loopback: the test profile's web
  // when no stand-in hosts were named.
  static FetchEnv closed();
};

// Test values from their text form, entries separated by ";":
//   "ca=<file>"             the CA bundle
//   "<address>:<port>-><p>" a reroute to 127.0.0.1:<p>
//   "<host>=<ip>[,<ip>...]" what the host resolves to (other names fail)
// The result keeps everything on loopback. Nothing on a malformed entry.
std::optional<FetchEnv> parse_test_routes(std::string_view text);

// getaddrinfo for any family.
std::optional<std::vector<IpAddress>> resolve_with_system(const std::string& host);

// A resolver answering from a table, for tests. Each host has a list of
// answers used call by call (the last one repeats); an answer is a list of
// address texts, or the single text "hang" for a lookup that never returns
// while this resolver lives. Unknown names fail.
class FakeResolver {
 public:
  FakeResolver();
  ~FakeResolver();
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  void set(const std::string& host, std::vector<std::vector<std::string>> answers);
  int calls(const std::string& host) const;
  Resolver resolver() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::map<std::string, std::vector<std::vector<std::string>>> answers;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zedevared_uzo::web_search
