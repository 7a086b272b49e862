#include "web_search/fetch_env.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zedevared_uzo::web_search {

FetchEnv FetchEnv::system() {
  FetchEnv env;
  env.resolve = resolve_with_system;
  return env;
}

std::optional<std::vector<IpAddress>> resolve_with_system(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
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
    const int call = state->calls[host]++;
    auto it = state->answers.find(host);
    if (it == state->answers.end() || it->second.empty()) return std::nullopt;
    const auto& answer = it->second[std::min<size_t>(call, it->second.size() - 1)];
    if (answer.size() == 1 && answer[0] == "hang") {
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
