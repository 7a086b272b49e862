/*
 * Answers searches and page fetches from one table of prepared pages, so search code can run
 * without leaving the machine. The constructor makes the certificates, registers the handlers,
 * starts both servers and only then fills the FetchEnv with their ports and names. A request
 * passes through record(), then serve(), which gets its page from page_for(). Handlers run on
 * server threads, so mutex_ guards the routes, the request log and the closing flag that they
 * share with the test's thread. The free functions at the end build result pages in each engine's
 * markup.
 */
#include "support/stand_in_web.h"

#include <fmt/format.h>

namespace zedevared_uzo::testing {

namespace {

// Publicly routable addresses that the resolver hands out. The constructor uses the same constants
// as reroute keys, so a name and its local port meet only while both sides agree on the address.
constexpr const char* kEngineAddress = "8.8.4.4";
constexpr const char* kPagesAddress = "8.8.8.8";
constexpr size_t kHandlerThreads = 64;

}  // namespace

StandInWeb::StandInWeb() {
  const web_search::WebSearchConfig config;
  // The server takes these file names in its constructor, so the certificates come first. They
  // live in dir_, which is declared before the servers and therefore removed after them.
  certs_ = make_test_certificates(dir_.path(), {config.brave_host, config.duckduckgo_endpoint_host});
  engines_ = std::make_unique<TlsLoopbackServer>(certs_.cert_file.c_str(), certs_.key_file.c_str());
  // Both engines share one server and one address, and the path alone tells them apart: GET
  // /search is one, POST /html/ the other.
  engines_->server().Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
    record("GET " + req.target);
    serve("brave?" + req.get_param_value("q"), "brave", res);
  });
  engines_->server().Post("/html/", [this](const httplib::Request& req, httplib::Response& res) {
    record("POST " + req.path + " " + req.body);
    // For this POST, q comes from the form body, which httplib parses into the same parameters as
    // a query string.
    serve("duckduckgo?" + req.get_param_value("q"), "duckduckgo", res);
  });
  pages_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    record("GET " + req.path);
    serve(req.path, req.path, res);
  });
  // A delayed answer holds its handler thread for the whole delay, also after
  // the client has gone: httplib's default pool (as few as 8 threads) is used
  // up after 8 stopped searches, and the next request then waits unserved
  // until a delay ends. Enough threads for every stall a test or bench makes.
  for (httplib::Server* server : {static_cast<httplib::Server*>(&engines_->server()), &pages_.server()}) {
    server->new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
  }
  // httplib creates its thread pool when it begins to listen, so the handlers and pool factories
  // above must be in place before start(). The returned port is the local target for the address.
  env_.reroute[std::string(kEngineAddress) + ":443"] = engines_->start();
  env_.reroute[std::string(kPagesAddress) + ":80"] = pages_.start();
  resolver_.set(config.brave_host, {{kEngineAddress}});
  resolver_.set(config.duckduckgo_endpoint_host, {{kEngineAddress}});
  resolver_.set("pages.example", {{kPagesAddress}});
  env_.resolve = resolver_.resolver();
  env_.loopback_only = true;
  env_.ca_file = certs_.ca_file;
}

StandInWeb::~StandInWeb() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a handler between its check and its wait cannot miss the wake-up.
    // A handler that arrives later sees the flag and does not wait at all.
    closing_ = true;
    closing_cv_.notify_all();
  }
  // The servers stop (and their handlers end) before the state they use goes.
  engines_->stop();
  pages_.stop();
}

void StandInWeb::set_brave(Page page, const std::string& query) {
  std::lock_guard lock(mutex_);
  // A query gets a key of its own: "cats" is stored as "brave?cats", no query as "brave". Setting
  // the same key again replaces the page.
  routes_[query.empty() ? "brave" : "brave?" + query] = std::move(page);
}

void StandInWeb::set_duckduckgo(Page page, const std::string& query) {
  std::lock_guard lock(mutex_);
  routes_[query.empty() ? "duckduckgo" : "duckduckgo?" + query] = std::move(page);
}

void StandInWeb::serve(const std::string& key, const std::string& fallback, httplib::Response& res) {
  // page_for() returns a copy and has released mutex_ by then, which matters because the mutex is
  // not recursive and is taken again below. A later set_ call does not change an answer that is
  // already waiting.
  const Page page = page_for(key, fallback);
  if (page.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex, so other requests are still recorded and served during a delay.
    // The predicate makes spurious wake-ups harmless.
    closing_cv_.wait_for(lock, page.delay, [this] { return closing_; });
  }
  res.status = page.status;
  res.set_content(page.body, page.content_type.c_str());
}

void StandInWeb::set_page(const std::string& path, Page page) {
  std::lock_guard lock(mutex_);
  // Matched against the path without its query string, because the page handler passes req.path.
  // Requested paths start with a slash, which keeps them apart from the engine keys.
  routes_[path] = std::move(page);
}

StandInWeb::Page StandInWeb::page_for(const std::string& key, const std::string& fallback) const {
  std::lock_guard lock(mutex_);
  // The exact key wins, then the fallback, then a 404 without delay. A search for "dogs" with only
  // "brave" and "brave?cats" set gets the "brave" page.
  auto it = routes_.find(key);
  if (it == routes_.end()) it = routes_.find(fallback);
  return it == routes_.end() ? Page{404, "text/html", "not found"} : it->second;
}

void StandInWeb::record(const std::string& line) {
  std::lock_guard lock(mutex_);
  // Handlers record before they serve, so a request shows up in requests() while its delayed
  // answer is still pending.
  requests_.push_back(line);
}

std::vector<std::string> StandInWeb::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The same defaults the constructor used for the certificate names and the resolver, so the hosts
// agree.
web_search::WebSearchConfig StandInWeb::config() const { return {}; }

std::string StandInWeb::routes_text() const {
  std::string out = "ca=" + certs_.ca_file;
  // Each reroute becomes ";ip:port->port"; the name entries added below use "=" instead.
  for (const auto& [from, port] : env_.reroute) out += fmt::format(";{}->{}", from, port);
  const web_search::WebSearchConfig config;
  out += fmt::format(";{}={};{}={};pages.example={}", config.brave_host, kEngineAddress,
                     config.duckduckgo_endpoint_host, kEngineAddress, kPagesAddress);
  return out;
}

std::string brave_fixture(const std::vector<FixtureResult>& results) {
  // The header link comes before the results and has no title marker, so it stands for page
  // furniture that is not a result.
  std::string page = "<html><body><div class=\"header\"><a href=\"https://search.brave.com/settings\">s</a></div>";
  for (const auto& r : results) {
    // Fields go into the markup as given, so a title with a double quote would end its own title
    // attribute.
    page += fmt::format(
        "<div class=\"snippet\"><a href=\"{}\" class=\"h\"><div class=\"favicon\"></div>"
        "<div class=\"title search-snippet-title\" title=\"{}\">{}</div></a>"
        "<div class=\"snippet-content\"><div class=\"generic-snippet\"><div "
        "class=\"content\">{}</div></div></div></div>",
        r.url, r.title, r.title, r.snippet);
  }
  return page + "</body></html>";
}

std::string brave_shared_tag_page(size_t bytes) {
  std::string page = "<div";
  // The size is checked before each marker, so the page ends a little over the target. For 100
  // bytes it grows 4, 52, 100, then stops with two markers and is 107 long after the closing text.
  for (int i = 0; page.size() < bytes; ++i) {
    page += fmt::format(" href=\"https://u{}.example/\" search-snippet-title", i);
  }
  return page + "></div>";
}

std::string brave_long_title_page(size_t bytes) {
  std::string page;
  for (int i = 0; page.size() < bytes; ++i) {
    // The counter gives each link a host of its own, and the empty bold element adds markup
    // without text.
    page += fmt::format("<a href=\"https://u{}.example/\"><div class=\"search-snippet-title\"><b></b>", i);
  }
  return page + "</div>";
}

std::string brave_unclosed_tags_page(size_t bytes) {
  std::string page;
  for (int i = 0; page.size() < bytes; ++i) {
    // No tag is closed inside the loop, so a search for the end of any one of them runs to the
    // last line's ">".
    page += fmt::format("<x href=\"https://u{}.example/\" search-snippet-title ", i);
  }
  return page + "></div>";
}

std::string duckduckgo_fixture(const std::vector<FixtureResult>& results) {
  // An ad leads the page with the same link class as real results; only result--ad on its
  // container sets it apart.
  std::string page =
      "<html><body><div class=\"result results_links result--ad\"><a class=\"result__a\" "
      "href=\"https://ads.example/\">Ad</a></div>";
  for (const auto& r : results) {
    page += fmt::format(
        "<div class=\"result results_links results_links_deep web-result \"><div class=\"links_main\">"
        "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" "
        "href=\"//duckduckgo.com/l/?uddg={}&amp;rut=abc\">{}</a></h2>"
        "<a class=\"result__snippet\" href=\"x\">{}</a></div></div>",
        httplib::detail::encode_query_param(r.url), r.title, r.snippet);
  }
  return page + "</body></html>";
}

}  // namespace zedevared_uzo::testing
