#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/text.h"

namespace zedevared_uzo::platform {

namespace {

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
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer (one hop) collects.
struct Transfer {
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::DataHandler* on_data = nullptr;
  bool follow = false;
  HttpResponseHead head;
  bool head_done = false;
  bool redirecting = false;
  std::optional<AppError> error;  // from a handler
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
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
    if (t->head.status >= 100 && t->head.status < 200) return len;  // interim response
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
  std::string name = ascii_lowercase(line.substr(0, colon));
  std::string value(trim_white_space(line.substr(colon + 1)));
  if (name == "content-length") {
    try {
      t->head.content_length = std::stoull(value);
    } catch (...) {
      t->head.content_length.reset();
    }
  }
  t->head.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->redirecting) return len;  // the body of a redirect is dropped
  if (t->on_data != nullptr && *t->on_data) {
    if (auto s = (*t->on_data)(std::string_view(data, len)); !s) {
      t->error = std::move(s.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

AppError cancelled_error() { return coded_error("cancelled", "the request was cancelled"); }

}  // namespace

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
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    const std::string_view p(h.data() + i, j - i);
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
  for (unsigned char c : options.user_agent) {
    if (c < 0x20 || c == 0x7F) return fail(AppError::http(0, "builder error: invalid user agent"));
  }
  global_init();
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

Result<std::string> HttpClient::check_url(std::string_view url) const {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return fail(AppError::http(0, fmt::format("invalid address: {}", url)));
  }
  const std::string scheme = ascii_lowercase(url_part(u.get(), CURLUPART_SCHEME));
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  if (scheme != "http" && scheme != "https") {
    return fail(AppError::http(0, fmt::format("refusing address with scheme {}: {}", scheme, url)));
  }
  if (scheme == "http" && options_.https_only_outside_loopback && !is_loopback_host(host)) {
    return fail(AppError::http(0, fmt::format("refusing plain HTTP to {}: only HTTPS is allowed", host)));
  }
  return scheme;
}

Result<HttpResponseHead> HttpClient::stream(const HttpRequest& request, const CancellationToken* token,
                                            const HeadHandler& on_head, const DataHandler& on_data) const {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return fail(AppError::http(0, "could not start a transfer"));
  CancellationToken::Registration wake;
  if (token != nullptr) {
    CURLM* m = multi.get();
    wake = token->on_cancel([m] { curl_multi_wakeup(m); });
  }
  const auto started = std::chrono::steady_clock::now();

  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  for (int hop = 0;; ++hop) {
    if (token != nullptr && token->is_cancelled()) return fail(cancelled_error());
    const std::string scheme = RZ_TRY(check_url(url));
    (void)scheme;
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    const bool loopback = is_loopback_host(url_part(parsed.get(), CURLUPART_HOST));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(AppError::http(0, "could not start a transfer"));
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.on_head = &on_head;
    t.on_data = &on_data;
    t.follow = options_.max_redirects > 0;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (!options_.use_proxy || loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (request.timeout) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const auto left = *request.timeout - spent;
      if (left.count() <= 0) return fail(AppError::http(CURLE_OPERATION_TIMEDOUT, "operation timed out"));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
      curl_slist* next = curl_slist_append(headers.get(), (name + ": " + value).c_str());
      if (next == nullptr) return fail(AppError::http(0, "could not add a request header"));
      headers.release();
      headers.reset(next);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST" || !body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    curl_multi_add_handle(multi.get(), h);
    CURLcode result = CURLE_OK;
    bool done = false;
    bool cancelled = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(AppError::http(0, curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (token != nullptr && token->is_cancelled()) {
        cancelled = true;
        break;
      }
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(AppError::http(0, curl_multi_strerror(mc)));
      }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* redirect_target = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect_target);
    const std::string next = redirect_target != nullptr ? redirect_target : "";
    curl_multi_remove_handle(multi.get(), h);

    if (cancelled) return fail(cancelled_error());
    if (t.error) return fail(std::move(*t.error));
    if (result != CURLE_OK) {
      const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
      return fail(AppError::http(result, fmt::format("error sending request for url ({}): {}", url, text)));
    }
    if (t.redirecting) {
      if (hop + 1 > options_.max_redirects) {
        return fail(AppError::http(CURLE_TOO_MANY_REDIRECTS, fmt::format("too many redirects ({})", url)));
      }
      if (next.empty()) return fail(AppError::http(0, "redirect without a usable location"));
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
      }
      url = next;
      continue;
    }
    t.head.url = url;
    if (!t.head_done && on_head) RZ_CHECK(on_head(t.head));
    return t.head;
  }
}

Result<HttpResponse> HttpClient::fetch(const HttpRequest& request, const CancellationToken* token,
                                       size_t max_body) const {
  HttpResponse response;
  auto head = stream(request, token, nullptr, [&](std::string_view piece) -> Status {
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

}  // namespace zedevared_uzo::platform
