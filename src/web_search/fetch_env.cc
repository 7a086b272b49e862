/*
 * Builds the environments a fetch runs in, and the two kinds of name lookup behind them. system()
 * uses getaddrinfo, closed() has no lookup at all, and parse_test_routes() starts from closed()
 * and adds a table of hosts, reroutes and a CA file. FakeResolver keeps its table in a shared
 * State that the lookup functions it hands out also hold, so a lookup can outlive the FakeResolver
 * object.
 */
#include "web_search/fetch_env.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zedevared_uzo::web_search {

FetchEnv FetchEnv::system() {
  FetchEnv env;
  env.resolve = resolve_with_system;
  return env;
}

// resolve stays an empty function. resolve_before_deadline tests for that and reports kDnsFailed
// instead of calling it.
FetchEnv FetchEnv::closed() {
  FetchEnv env;
  env.loopback_only = true;
  return env;
}

namespace {

// Empty pieces are kept: "a;;b" gives three pieces and "" gives one. Callers decide whether an
// empty piece is skipped or rejected.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const size_t end = text.find(separator, at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text has to be the number: "80x" fails on the end pointer, "0" and "65536" on the
  // range.
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<FetchEnv> parse_test_routes(std::string_view text) {
  FetchEnv env = FetchEnv::closed();
  FakeResolver resolver;
  for (const std::string& entry : split(text, ';')) {
    if (entry.empty()) continue;
    // The order of these tests matters: "ca=" also fits the host form below and would otherwise
    // define a host named "ca".
    if (entry.starts_with("ca=")) {
      env.ca_file = entry.substr(3);
    } else if (const size_t arrow = entry.find("->"); arrow != std::string::npos) {
      const auto port = parse_port(std::string_view(entry).substr(arrow + 2));
      if (!port) return std::nullopt;
      env.reroute[entry.substr(0, arrow)] = *port;
    } else if (const size_t eq = entry.find('='); eq != std::string::npos && eq > 0) {
      std::vector<std::string> addresses = split(std::string_view(entry).substr(eq + 1), ',');
      for (const auto& a : addresses) {
        if (!parse_ip(a)) return std::nullopt;
      }
      // The addresses become a single answer, which FakeResolver repeats on every call.
      resolver.set(entry.substr(0, eq), {std::move(addresses)});
    } else {
      return std::nullopt;
    }
  }
  // The function shares the table with the local resolver, so it keeps working after that object
  // is destroyed on return.
  env.resolve = resolver.resolver();
  return env;
}

std::optional<std::vector<IpAddress>> resolve_with_system(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<IpAddress> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(found);
  return out;
}

FakeResolver::FakeResolver() : state_(std::make_shared<State>()) {}

// Wakes lookups stuck on "hang", which then return a failure. State itself lives until the last
// function holding it is gone.
FakeResolver::~FakeResolver() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->released_cv.notify_all();
}

void FakeResolver::set(const std::string& host, std::vector<std::vector<std::string>> answers) {
  std::lock_guard lock(state_->mutex);
  state_->answers[host] = std::move(answers);
}

int FakeResolver::calls(const std::string& host) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->calls.find(host);
  return it == state_->calls.end() ? 0 : it->second;
}

Resolver FakeResolver::resolver() const {
  return [state = state_](const std::string& host) -> std::optional<std::vector<IpAddress>> {
    std::unique_lock lock(state->mutex);
    // Counted before the host is looked up, so calls() also reports lookups of unknown names.
    const int call = state->calls[host]++;
    auto it = state->answers.find(host);
    if (it == state->answers.end() || it->second.empty()) return std::nullopt;
    // With two answers, calls 0, 1 and 2 take entries 0, 1 and 1.
    const auto& answer = it->second[std::min<size_t>(call, it->second.size() - 1)];
    if (answer.size() == 1 && answer[0] == "hang") {
      // Waiting releases the mutex, so other lookups and calls() go on meanwhile.
      state->released_cv.wait(lock, [&] { return state->released; });
      return std::nullopt;
    }
    std::vector<IpAddress> out;
    for (const auto& text : answer) {
      if (auto ip = parse_ip(text)) out.push_back(*ip);
    }
    return out;
  };
}

}  // namespace zedevared_uzo::web_search
