/*
 * Runs HTTP requests over libcurl and follows redirects itself, so that every hop passes the same
 * address check. The streaming call loops over hops: it checks the address, configures a fresh
 * easy handle, and pumps it on a multi handle shared by the hops of that call. Curl's callbacks
 * fill a per-hop Transfer, pass the head and body to the caller's handlers, and record why they
 * stopped the transfer; the loop reads that record before it looks at curl's own result. Fetching
 * a whole body is built on the streaming call, and the last functions turn statuses and errors
 * into text or a decision.
 */
#include "platform/http_client.h"

#include "core/error_codes.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <sys/socket.h>

#include "core/text.h"
#include "platform/curl_url.h"

namespace zedevared_uzo::platform {

namespace {

// Curl's global setup must come before its other calls and must not run in two threads at once;
// the once flag gives both, as build calls this before it creates a client.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Other 3xx statuses, such as 304, are not followed and reach the caller as ordinary responses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer (one hop) holds and collects.
struct Transfer {
  // The two handlers are borrowed from the caller of stream, which outlives the transfer. Either
  // may hold an empty function, so the callbacks test both the pointer and the function.
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::DataHandler* on_data = nullptr;
  bool follow = false;
  HttpResponseHead head;
  bool head_done = false;
  // Set at the end of a redirect's head. From then on the body is discarded, and stream goes on to
  // the next hop instead of returning.
  bool redirecting = false;
  bool stopped = false;           // the data handler asked to stop
  std::chrono::steady_clock::time_point last_byte;  // of the answer, or the start
  // Curl only learns that a callback refused the data, so the handler's real error is kept here
  // for stream to return.
  std::optional<AppError> error;  // from a handler
  // Starts empty, so that stream can tell whether curl wrote a detailed message or the general
  // text for the code is needed.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Curl does not copy these lists, so they live here until the hop is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
};

// The address, method and body of the hop about to be made.
struct Hop {
  // A copy of the request's address, method and body, since a redirect may change all three while
  // the request itself stays const.
  std::string url;
  std::string method;
  std::string body;
};

// Curl calls this once per header line, with the line end still on it and no terminating zero. A
// return value other than the line's length aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = std::chrono::steady_clock::now();
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx, or the first): start over.
    t->head.headers.clear();
    t->head.content_length.reset();
    t->head.reason.clear();
    t->head.status = 0;
    const size_t sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the rest is "404 Not Found": the code is 404 and the reason "Not
    // Found". Without a second space the whole rest is the code and the reason stays empty.
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      const std::string_view code = rest.substr(0, sp2);
      t->head.status = std::atol(std::string(code).c_str());
      if (sp2 != std::string_view::npos) t->head.reason = std::string(rest.substr(sp2 + 1));
    }
    return len;
  }
  if (line.empty()) {
    // The blank line after a 1xx head does not end the answer: the final status line follows and
    // resets what was collected.
    if (t->head.status >= 100 && t->head.status < 200) return len;  // interim response
    // A redirect status without a Location header has nowhere to go, so it is handed to the caller
    // like any other response. The same holds for all redirects when following is off.
    if (t->follow && is_redirect(t->head.status) && t->head.header("location") != nullptr) {
      t->redirecting = true;
      return len;
    }
    t->head_done = true;
    if (t->on_head != nullptr && *t->on_head) {
      if (auto s = (*t->on_head)(t->head); !s) {
        t->error = std::move(s.error());
        return 0;  // aborts the transfer
      }
    }
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Names are stored in lower case, which is what lets header() compare them exactly.
  std::string name = ascii_lowercase(line.substr(0, colon));
  std::string value(trim_white_space(line.substr(colon + 1)));
  if (name == "content-length") {
    try {
      t->head.content_length = std::stoull(value);
    } catch (...) {
      // A length that does not parse or does not fit is treated as not given, and must not throw
      // through curl's C code.
      t->head.content_length.reset();
    }
  }
  t->head.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = std::chrono::steady_clock::now();
  const size_t len = size * n;
  if (t->redirecting) return len;  // the body of a redirect is dropped
  if (t->on_data != nullptr && *t->on_data) {
    auto control = (*t->on_data)(std::string_view(data, len));
    if (!control) {
      t->error = std::move(control.error());
      return CURL_WRITEFUNC_ERROR;
    }
    // Stopping early uses the same return value as a failure, because curl knows no other way to
    // end here. The flag is what lets stream report success.
    if (*control == StreamControl::kStop) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// Curl calls this with the resolved address just before connecting, so the check sees the actual
// address and not only the host name. Refusing here means no socket is created for it.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* check = static_cast<const HttpClientOptions*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !check->on_open_socket(&address->addr, address->addrlen)) {
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

AppError cancelled_error() { return coded_error(codes::kCancelled, "the request was cancelled"); }

}  // namespace

// The name must be given in lower case. With repeated headers the first one wins, and the pointer
// is valid only as long as the list is unchanged.
const std::string* HttpResponseHead::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lowercase(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // Dotted IPv4 in 127.0.0.0/8.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  // The bound includes the end of the string, so an empty last part is seen: "127.0.0.1." is
  // refused, where a strict bound would have counted four good parts. An empty host fails the same
  // way.
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    const std::string_view p(h.data() + i, j - i);
    // At most three digits get through, so the conversion below cannot overflow and only the range
    // up to 255 is left to check.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int v = std::atoi(std::string(p).c_str());
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientOptions options) {
  // Control characters are refused because the user agent goes into a header line, which a line
  // break would split.
  for (unsigned char c : options.user_agent) {
    if (c < 0x20 || c == 0x7F) return fail(AppError::http(0, "builder error: invalid user agent"));
  }
  global_init();
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

// Returns the scheme in lower case or the reason for refusing. Curl's own URL parser splits the
// address, so the host judged here is read by the same rules as the one curl connects to.
Result<std::string> HttpClient::check_url(std::string_view url) const {
  CurlUrl u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return fail(AppError::http(0, fmt::format("invalid address: {}", url)));
  }
  const std::string scheme = ascii_lowercase(curl_url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = curl_url_part(u.get(), CURLUPART_HOST).value_or("");
  if (scheme != "http" && scheme != "https") {
    return fail(AppError::http(0, fmt::format("refusing address with scheme {}: {}", scheme, url)));
  }
  // Since stream runs this for each hop, a redirect from HTTPS to plain HTTP on another machine is
  // refused as well when the option is set.
  if (scheme == "http" && options_.https_only_outside_loopback && !is_loopback_host(host)) {
    return fail(AppError::http(0, fmt::format("refusing plain HTTP to {}: only HTTPS is allowed", host)));
  }
  return scheme;
}

namespace {

// The connection rules of the options: connect-to, the open-socket check and
// the CA bundle.
Status configure_connection(CURL* h, const HttpClientOptions& options, Transfer& t) {
  for (const auto& rule : options.connect_to) {
    // Append returns the head of the list, or null with the old list untouched. Ownership is
    // therefore released only after success; a reset without the release would free the very list
    // just returned.
    curl_slist* next = curl_slist_append(t.connect_to.get(), rule.c_str());
    if (next == nullptr) return fail(AppError::http(0, "could not add a connect-to rule"));
    (void)t.connect_to.release();
    t.connect_to.reset(next);
  }
  if (t.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connect_to.get());
  if (options.on_open_socket) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    // Curl keeps only this pointer, so the options must outlive the transfer; stream passes the
    // client's own member.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &options);
  }
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  return {};
}

// Sets up one hop's handle: the address, the method and body, the headers,
// the proxy rule and what is left of the request's time limit.
Status configure(CURL* h, const HttpClientOptions& options, const HttpRequest& request, const Hop& hop,
                 std::chrono::steady_clock::time_point started, Transfer& t) {
  CurlUrl parsed(curl_url());
  curl_url_set(parsed.get(), CURLUPART_URL, hop.url.c_str(), 0);
  const bool loopback = is_loopback_host(curl_url_part(parsed.get(), CURLUPART_HOST).value_or(""));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects must come back to stream, which checks the new address before anything is sent
  // there.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // An empty string turns proxies off altogether, including those named in environment variables.
  // Loopback hosts skip the proxy even when one is in use.
  if (!options.use_proxy || loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
  RZ_CHECK(configure_connection(h, options, t));
  if (request.timeout) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The limit covers the whole request, not each hop: with 30 s allowed and 12 s spent on
    // earlier hops, this one gets 18 s. Nothing left must fail here, because curl reads a timeout
    // of 0 as no limit.
    const auto left = *request.timeout - spent;
    if (left.count() <= 0) return fail(AppError::http(CURLE_OPERATION_TIMEDOUT, "operation timed out"));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  for (const auto& [name, value] : request.headers) {
    curl_slist* next = curl_slist_append(t.headers.get(), (name + ": " + value).c_str());
    if (next == nullptr) return fail(AppError::http(0, "could not add a request header"));
    (void)t.headers.release();
    t.headers.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // A POST sets its body even when empty, or curl would try to read one from its input callback.
    // Curl does not copy these bytes, so the hop's body must stay unchanged until the transfer
    // ends.
    if (hop.method == "POST" || !hop.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    }
    // Only the method word is replaced: a PUT with a body is sent like a POST under another name,
    // and a DELETE without one like a GET.
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  // Curl stores the address of the Transfer, so it must stay where it is until the transfer has
  // ended.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  return {};
}

// Drives one hop's transfer to its end: the transfer's own result,
// "cancelled" as soon as the token is, or a stall error once nothing has
// come for `stall_limit`. The handle leaves `multi` either way.
Result<CURLcode> pump(CURLM* multi, CURL* h, const CancellationToken* token, Transfer& t,
                      std::optional<std::chrono::milliseconds> stall_limit) {
  t.last_byte = std::chrono::steady_clock::now();
  curl_multi_add_handle(multi, h);
  // Takes the handle out of multi on every return below, before the caller cleans the handle up.
  struct Remove {
    CURLM* multi;
    CURL* h;
    ~Remove() { curl_multi_remove_handle(multi, h); }
  } remove{multi, h};
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return fail(AppError::http(0, curl_multi_strerror(mc)));
    int queued = 0;
    std::optional<CURLcode> result;
    // The queue is read until empty and the code copied out, since a message does not outlive its
    // handle's removal.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // Looked at before the token, so a transfer that has already finished keeps its result even if
    // it is cancelled at that moment.
    if (result) return *result;
    if (token != nullptr && token->is_cancelled()) return fail(cancelled_error());
    int wait_ms = 1000;
    if (stall_limit) {
      // Measured after perform, so bytes that have just arrived count. With a limit of 5000 ms and
      // the last byte 4400 ms ago, 600 ms are left and the poll waits no longer than that.
      const auto left = *stall_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t.last_byte);
      if (left.count() <= 0) {
        return fail(AppError::http(CURLE_OPERATION_TIMEDOUT,
                                   fmt::format("the transfer stalled: no data received for {} seconds",
                                               static_cast<double>(stall_limit->count()) / 1000)));
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), wait_ms));
    }
    // Returns on network activity, on the wakeup that stream registers with the token, or after
    // the wait. A wakeup sent between the token check and this call is not lost: it ends the poll
    // at once.
    mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return fail(AppError::http(0, curl_multi_strerror(mc)));
  }
}

// After a redirect response: true with `hop` pointing at the next address,
// or the failure (too many hops, no usable location). 303, and 301/302 after
// a POST, go on as a GET without a body.
Result<bool> follow_redirect(CURL* h, int hops_made, int max_redirects, Hop& hop) {
  // The first response arrives with hops_made at 1, so a limit of 2 allows two redirects, three
  // requests in all, and the third redirect fails.
  if (hops_made > max_redirects) {
    return fail(AppError::http(CURLE_TOO_MANY_REDIRECTS, fmt::format("too many redirects ({})", hop.url)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* target = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
  if (target == nullptr || *target == '\0') return fail(AppError::http(0, "redirect without a usable location"));
  // Other cases, such as 307 and 308, repeat the same method and body at the new address.
  if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
    hop.method = "GET";
    hop.body.clear();
  }
  // The target string belongs to the easy handle, so it is copied before stream frees that handle.
  hop.url = target;
  return true;
}

}  // namespace

Result<HttpResponseHead> HttpClient::stream(const HttpRequest& request, const CancellationToken* token,
                                            const HeadHandler& on_head, const DataHandler& on_data) const {
  // Declared before the loop so that the hops can reuse its connections, and before the cancel
  // registration and the easy handles, so that it is destroyed after them.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return fail(AppError::http(0, "could not start a transfer"));
  CancellationToken::Registration wake;
  if (token != nullptr) {
    CURLM* m = multi.get();
    wake = token->on_cancel([m] { curl_multi_wakeup(m); });
  }
  const auto started = std::chrono::steady_clock::now();
  Hop hop{request.url, request.method, request.body};
  for (int hops_made = 1;; ++hops_made) {
    if (token != nullptr && token->is_cancelled()) return fail(cancelled_error());
    RZ_CHECK(check_url(hop.url));
    // A fresh handle for each hop, so that no option of the previous one, such as its method or
    // body, carries over.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(AppError::http(0, "could not start a transfer"));
    Transfer t;
    // Known before the head arrives, so that a head handler that refuses
    // the status can name the address.
    t.head.url = hop.url;
    t.on_head = &on_head;
    t.on_data = &on_data;
    t.follow = options_.max_redirects > 0;
    RZ_CHECK(configure(easy.get(), options_, request, hop, started, t));
    const CURLcode result = RZ_TRY(pump(multi.get(), easy.get(), token, t, request.stall_limit));
    // Comes before the result check: a handler's refusal also makes curl report a write error,
    // which would hide the real reason.
    if (t.error) return fail(std::move(*t.error));
    // A stop asked for by the data handler ends in a curl error too, but counts as success, and
    // the head is returned below.
    if (result != CURLE_OK && !t.stopped) {
      const std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(result);
      return fail(AppError::http(result, fmt::format("error sending request for url ({}): {}", hop.url, text)));
    }
    if (t.redirecting) {
      RZ_CHECK(follow_redirect(easy.get(), hops_made, options_.max_redirects, hop));
      continue;
    }
    // Covers a transfer that succeeded without a finished head, so that the head handler still
    // gets to judge what there is.
    if (!t.head_done && on_head) RZ_CHECK(on_head(t.head));
    return t.head;
  }
}

Result<HttpResponseHead> HttpClient::stream(const HttpRequest& request, const CancellationToken* token,
                                            const HeadHandler& on_head, const PieceHandler& on_piece) const {
  // Adapts a handler that can only accept or fail to one that can also stop. The declared type
  // selects the other overload below, and the captured reference holds because that call returns
  // only when the transfer is over.
  const DataHandler read_all = [&on_piece](std::string_view piece) -> Result<StreamControl> {
    RZ_CHECK(on_piece(piece));
    return StreamControl::kContinue;
  };
  return stream(request, token, on_head, read_all);
}

// Any status counts as success here, so a 404 comes back as a response with its body. The caller
// must look at the status.
Result<HttpResponse> HttpClient::fetch(const HttpRequest& request, const CancellationToken* token,
                                       size_t max_body) const {
  HttpResponse response;
  auto head = stream(request, token, nullptr, [&](std::string_view piece) -> Status {
    // Tested before appending, so the body never grows past the limit. With a limit of 10 and 8
    // bytes held, a piece of 2 fits and a piece of 3 fails the request.
    if (response.body.size() + piece.size() > max_body) {
      return fail(AppError::http(0, fmt::format("response body is larger than {} bytes", max_body)));
    }
    response.body.append(piece);
    return {};
  });
  if (!head) return fail(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// True only for failures to connect and for connections that broke off. Timeouts, refused
// addresses and errors of another kind give false.
bool is_connection_lost(const AppError& error) {
  const AppError::Http* http = error.as<AppError::Http>();
  if (http == nullptr) return false;
  switch (http->code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

AppError http_status_error(const HttpResponseHead& head) {
  // Meant for statuses of 400 and above: everything below 500 is called a client error.
  const char* kind = head.status < 500 ? "client error" : "server error";
  // HTTP/2 sends no reason phrase, so a bare 404 gets "Not Found" from the table. A status the
  // table lacks, such as 418, is shown as the number alone.
  const std::string_view phrase = head.reason.empty() ? reason_phrase(head.status) : std::string_view(head.reason);
  const std::string status = phrase.empty() ? std::to_string(head.status) : fmt::format("{} {}", head.status, phrase);
  return AppError::http(0, fmt::format("HTTP status {} ({}) for url ({})", kind, status, head.url));
}

}  // namespace zedevared_uzo::platform
