/*
 * Fetches a text over http or https and follows redirects itself, so that every hop passes the
 * same steps. check_url parses and screens the URL, hop_address settles on one IP address, and
 * send_hop connects to exactly that address, so libcurl neither resolves the name again nor
 * follows a redirect. fetch_text runs this loop and carries the state between hops: the next URL,
 * the form still to be sent and whether the last hop used https. Failures come back as FetchError
 * values; cancellation, timeouts and transport errors all share kDnsFailed.
 */
#include "web_search/guarded_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>

#include "core/text.h"
#include "platform/curl_url.h"

namespace zedevared_uzo::web_search {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr std::chrono::milliseconds kConnectTimeout{5'000};
// Counts requests, not redirects: four hops allow three redirects to be followed.
constexpr int kMaxHops = 4;

// Brings a host to the one spelling that the later checks compare against: "[::1]" becomes "::1"
// and "LocalHost." becomes "localhost". If the trailing dot stayed, the name comparisons and
// suffix tests in is_local_name would miss.
std::string normalise_host(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lowercase(host);
}

bool is_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects the output of normalise_host: lowercase, with no trailing dot. The suffixes include
// their dot, so "printer.local" matches but "mylocal" does not.
bool is_local_name(std::string_view host) {
  return host.empty() || host.find('%') != std::string_view::npos || host == "localhost" ||
         host.ends_with(".localhost") || host.ends_with(".local") || host.ends_with(".internal");
}

// A label of two or more digits beginning with 0 (an octal-looking label).
bool has_zero_led_label(std::string_view host) {
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.size() >= 2 && label[0] == '0' && is_ascii_digits(label)) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

}  // namespace

// Has three outcomes: an error when the host is refused, an address when the host is an IP
// literal, and an empty optional when it is a name that still has to be resolved. The host must
// already be normalised.
FetchResult<std::optional<IpAddress>> check_host(const std::string& host) {
  if (is_local_name(host)) return std::unexpected(FetchError::kLocalName);
  uint32_t number = 0;
  if (is_ascii_digits(host)) {
    const auto [end, ec] = std::from_chars(host.data(), host.data() + host.size(), number);
    if (ec == std::errc() && end == host.data() + host.size()) {
      if (!is_public_ipv4(number)) return std::unexpected(FetchError::kLocalName);
      return IpAddress::from_v4(number);
    }
  }
  if (has_zero_led_label(host)) return std::unexpected(FetchError::kLocalName);
  std::optional<IpAddress> literal;
  // A colon cannot occur in a host name, so text with one has to parse as IPv6 or is malformed.
  // Without a colon, failing to parse as IPv4 just means that the host is a name.
  if (host.find(':') != std::string::npos) {
    literal = parse_ip(host);
    if (!literal || !literal->v6) return std::unexpected(FetchError::kMalformed);
  } else {
    literal = parse_ipv4(host);
  }
  if (literal && !is_public_ip(*literal)) return std::unexpected(FetchError::kPrivateAddress);
  return literal;
}

std::string_view fetch_error_text(FetchError error) {
  switch (error) {
    case FetchError::kMalformed:
      return "malformed";
    case FetchError::kScheme:
      return "scheme";
    case FetchError::kCredentials:
      return "credentials";
    case FetchError::kLocalName:
      return "local-name";
    case FetchError::kPrivateAddress:
      return "private-address";
    case FetchError::kDnsFailed:
      return "dns-failed";
    case FetchError::kDowngrade:
      return "downgrade";
    case FetchError::kTooManyRedirects:
      return "too-many-redirects";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator lacks a case.
  return "malformed";
}

// Writes pairs in the application/x-www-form-urlencoded form: {"q", "a b&c"} becomes "q=a+b%26c".
// Order and repeated names are kept.
std::string encode_form(const Form& form) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    // Read as unsigned so that isalnum gets a valid argument and bytes from 0x80 up print as two
    // hex digits: the two bytes of "é" become "%C3%A9".
    for (unsigned char c : text) {
      if (std::isalnum(c) != 0 && c < 0x80) {
        out += static_cast<char>(c);
      } else if (c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  for (size_t i = 0; i < form.size(); ++i) {
    if (i > 0) out += '&';
    encode(form[i].first);
    out += '=';
    encode(form[i].second);
  }
  return out;
}

// Screens one hop's URL and returns its parts. previous_https is empty on the first hop and
// afterwards says whether the hop before used https. The tests run in order of scheme,
// credentials, host and port, so a URL with several faults reports the first of them.
FetchResult<CheckedUrl> check_url(std::string_view url, std::optional<bool> previous_https) {
  platform::CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(FetchError::kMalformed);
  }
  CheckedUrl out;
  const std::string scheme = ascii_lowercase(platform::curl_url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme == "https") {
    out.https = true;
  } else if (scheme == "http") {
    // Only a step from https down to http is refused; going from http up to https is fine.
    if (previous_https.value_or(false)) return std::unexpected(FetchError::kDowngrade);
  } else {
    return std::unexpected(FetchError::kScheme);
  }
  // A user name counts only when it is not empty, a password whenever libcurl reports one.
  if (!platform::curl_url_part(u.get(), CURLUPART_USER).value_or("").empty() ||
      platform::curl_url_part(u.get(), CURLUPART_PASSWORD)) {
    return std::unexpected(FetchError::kCredentials);
  }
  const auto host = platform::curl_url_part(u.get(), CURLUPART_HOST);
  if (!host) return std::unexpected(FetchError::kMalformed);
  // A zone id names a local interface: treated as a "%" in the host.
  if (platform::curl_url_part(u.get(), CURLUPART_ZONEID)) return std::unexpected(FetchError::kLocalName);
  out.host = normalise_host(*host);
  auto literal = check_host(out.host);
  if (!literal) return std::unexpected(literal.error());
  out.literal = *literal;
  // With this flag libcurl gives 443 or 80 when the URL names no port. pin_socket later compares
  // the number with the port of the real connection.
  const auto port = platform::curl_url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port || std::from_chars(port->data(), port->data() + port->size(), out.port).ec != std::errc()) {
    return std::unexpected(FetchError::kMalformed);
  }
  // Takes the URL as libcurl writes it back from the parsed parts, so the request uses the same
  // reading that was checked.
  out.url = platform::curl_url_part(u.get(), CURLUPART_URL).value_or(std::string(url));
  return out;
}

namespace {

// Runs the resolver on a thread of its own and waits for it, the deadline or
// the token, whichever comes first; a late answer is dropped.
FetchResult<std::vector<IpAddress>> resolve_before_deadline(const std::string& host, const FetchEnv& env,
                                                            const CancellationToken* token) {
  // Calling an empty std::function would throw, and on the thread below that would end the
  // process.
  if (!env.resolve) return std::unexpected(FetchError::kDnsFailed);
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::vector<IpAddress>> answer;
  };
  // The thread is detached and may still be inside the lookup when this function has returned. It
  // therefore owns a share of this state and copies of the resolver and host, and refers to
  // nothing on the caller's stack.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, resolve = env.resolve, host] {
    auto answer = resolve(host);
    std::lock_guard lock(shared->mutex);
    shared->answer = std::move(answer);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  // Registered before the lock below is taken, and destroyed after it is released, because the
  // callback locks the same mutex.
  CancellationToken::Registration wake;
  if (token != nullptr) {
    wake = token->on_cancel([shared] {
      // Holding the mutex keeps the wake-up from falling between the waiter's test of its
      // condition and its going to sleep, where it would be lost.
      std::lock_guard lock(shared->mutex);
      shared->cv.notify_all();
    });
  }
  std::unique_lock lock(shared->mutex);
  const auto deadline = std::chrono::steady_clock::now() + env.resolve_timeout;
  shared->cv.wait_until(lock, deadline, [&] { return shared->done || (token && token->is_cancelled()); });
  // A timeout, a stop, a failed lookup and an empty list all end here. Ruling out the empty list
  // is what lets hop_address call front(). An answer that arrived before a stop is still used.
  if (!shared->done || !shared->answer || shared->answer->empty()) return std::unexpected(FetchError::kDnsFailed);
  return *shared->answer;
}

// The addresses of a hop: its literal, or the resolved list when every
// address in it is public; the first is the one connected to.
FetchResult<IpAddress> hop_address(const CheckedUrl& checked, const FetchEnv& env, const CancellationToken* token) {
  if (checked.literal) return *checked.literal;
  auto found = resolve_before_deadline(checked.host, env, token);
  if (!found) return std::unexpected(found.error());
  for (const auto& a : *found) {
    if (!is_public_ip(a)) return std::unexpected(FetchError::kPrivateAddress);
  }
  return found->front();
}

// Returns the port in host byte order, so it can be compared with CheckedUrl's port. Families
// other than IPv4 and IPv6 give nothing, which pin_socket treats as a refusal.
std::optional<std::pair<IpAddress, int>> socket_address(const sockaddr* address) {
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return std::pair{ip, static_cast<int>(ntohs(in->sin_port))};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return std::pair{ip, static_cast<int>(ntohs(in6->sin6_port))};
  }
  return std::nullopt;
}

std::string address_key(const IpAddress& ip, int port) {
  return ip.v6 ? fmt::format("[{}]:{}", ip.text(), port) : fmt::format("{}:{}", ip.text(), port);
}

// Refuses every connection but the one to the checked address and port, then
// applies the reroute table (an IPv4 address to 127.0.0.1:<port>).
std::function<bool(sockaddr*, socklen_t)> pin_socket(IpAddress checked, int port, const FetchEnv& env) {
  // env is held by reference, so it has to outlive the client that owns this callback. In send_hop
  // the client is local and ends first.
  return [checked, port, &env](sockaddr* address, socklen_t) {
    const auto seen = socket_address(address);
    if (!seen || seen->first != checked || seen->second != port) return false;
    const auto route = env.reroute.find(address_key(checked, port));
    // An address without a route connects as it is, unless loopback_only is set; then it is
    // refused.
    if (route == env.reroute.end()) return !env.loopback_only;
    // The target is an IPv4 address, and an IPv6 socket address cannot be rewritten into one in
    // place.
    if (address->sa_family != AF_INET) return false;
    auto* in = reinterpret_cast<sockaddr_in*>(address);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(route->second));
    return true;
  };
}

// While accepted is false, body stays empty.
struct HopOutcome {
  platform::HttpResponseHead head;
  std::string body;
  bool accepted = false;
};

platform::HttpClientOptions hop_options(const CheckedUrl& checked, const IpAddress& address, const FetchEnv& env) {
  platform::HttpClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = kConnectTimeout;
  // check_url has already decided whether http is allowed for this hop, so the client's own rule
  // is turned off.
  options.https_only_outside_loopback = false;
  // A redirect has to come back to fetch_text, where its target passes the checks before anything
  // connects to it.
  options.max_redirects = 0;
  // With a proxy, the socket would go to the proxy's address and pin_socket would refuse it.
  options.use_proxy = false;
  const std::string target = address.v6 ? fmt::format("[{}]", address.text()) : address.text();
  // The entry has the form host:port:target:port, and the two empty leading fields match any host
  // and port. The URL keeps its name for the Host header and the TLS certificate check, while the
  // connection goes to the checked address.
  options.connect_to = {fmt::format("::{}:{}", target, checked.port)};
  options.on_open_socket = pin_socket(address, checked.port, env);
  options.ca_file = env.ca_file;
  return options;
}

// One request to a checked address; reads at most `limit` bytes of a 2xx
// body that the request's head gate accepts, nothing of any other.
FetchResult<HopOutcome> send_hop(const CheckedUrl& checked, const IpAddress& address, std::optional<Form> form,
                                 const FetchRequest& request, const FetchEnv& env, const CancellationToken* token) {
  // A client serves one hop only, because its options are tied to that hop's address and port.
  auto client = platform::HttpClient::build(hop_options(checked, address, env));
  if (!client) return std::unexpected(FetchError::kDnsFailed);
  platform::HttpRequest http;
  http.url = checked.url;
  // The timeout applies to each hop separately, so a chain of redirects can take several times as
  // long.
  http.timeout = request.timeout;
  http.headers = {{"Accept", "text/html,application/xhtml+xml,text/plain;q=0.9"}, {"Accept-Language", "ar,en;q=0.8"}};
  if (form) {
    http.method = "POST";
    http.body = encode_form(*form);
    http.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  HopOutcome out;
  auto on_head = [&](const platform::HttpResponseHead& head) -> Status {
    out.head = head;
    const bool ok = head.status >= 200 && head.status <= 299;
    // Without an accept_head function, every 2xx reply is accepted.
    out.accepted = ok && (!request.accept_head || request.accept_head(head));
    return {};
  };
  auto on_data = [&](std::string_view piece) -> Result<platform::StreamControl> {
    if (!out.accepted) return platform::StreamControl::kStop;
    // Cannot wrap below zero, because the stream is stopped as soon as the body reaches the limit.
    // With a limit of 10 and 8 bytes held, a piece of 5 adds 2 and stops.
    const size_t room = request.limit - out.body.size();
    out.body.append(piece.substr(0, room));
    return out.body.size() >= request.limit ? platform::StreamControl::kStop : platform::StreamControl::kContinue;
  };
  auto head = (*client)->stream(http, token, on_head, on_data);
  if (!head) return std::unexpected(FetchError::kDnsFailed);
  out.head.status = head->status;
  return out;
}

// The next hop's address from a redirect's Location, resolved against the
// current one.
FetchResult<std::string> redirect_target(const platform::HttpResponseHead& head, const std::string& current) {
  const std::string* location = head.header("location");
  if (location == nullptr) return std::unexpected(FetchError::kMalformed);
  // Allows printable ASCII and tabs only; any other byte in the Location makes the redirect
  // malformed.
  for (unsigned char c : *location) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return std::unexpected(FetchError::kMalformed);
  }
  platform::CurlUrl u(curl_url());
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current.c_str(), flags) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location->c_str(), flags) != CURLUE_OK) {
    return std::unexpected(FetchError::kMalformed);
  }
  auto next = platform::curl_url_part(u.get(), CURLUPART_URL);
  if (!next) return std::unexpected(FetchError::kMalformed);
  return *next;
}

}  // namespace

// Follows a request through its redirects to a 2xx reply. A reply that the head gate turns down is
// still a success, with accepted false and an empty body, so callers have to look at that flag.
FetchResult<FetchedBody> fetch_text(const FetchRequest& request, const FetchEnv& env, const CancellationToken* token) {
  std::string url = request.url;
  std::optional<Form> form = request.form;
  std::optional<bool> previous_https;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    if (token != nullptr && token->is_cancelled()) return std::unexpected(FetchError::kDnsFailed);
    auto checked = check_url(url, previous_https);
    if (!checked) return std::unexpected(checked.error());
    previous_https = checked->https;
    auto address = hop_address(*checked, env, token);
    if (!address) return std::unexpected(address.error());
    // The exchange empties form, so only the first hop posts it; a redirected request goes out
    // without it.
    auto outcome = send_hop(*checked, *address, std::exchange(form, std::nullopt), request, env, token);
    if (!outcome) return std::unexpected(outcome.error());
    const long status = outcome->head.status;
    if (status >= 200 && status <= 299) {
      return FetchedBody{std::move(outcome->head), std::move(outcome->body), outcome->accepted};
    }
    // 304 lies in the redirect range but names no new address, so it is treated like any other
    // unusable status.
    if (status < 300 || status > 399 || status == 304) return std::unexpected(FetchError::kMalformed);
    // Tested before the Location is read, so the last hop reports too many redirects even when its
    // Location is missing or malformed.
    if (hop == kMaxHops - 1) return std::unexpected(FetchError::kTooManyRedirects);
    // The base is the URL as check_url returned it, which is the one the request was sent to.
    auto next = redirect_target(outcome->head, checked->url);
    if (!next) return std::unexpected(next.error());
    url = std::move(*next);
  }
  return std::unexpected(FetchError::kTooManyRedirects);
}

}  // namespace zedevared_uzo::web_search
