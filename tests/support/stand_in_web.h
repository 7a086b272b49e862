#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/canary_listener.h"
#include "support/loopback_server.h"
#include "support/test_certificates.h"
#include "support/test_profile.h"
#include "web_search/fetch_env.h"
#include "web_search/web_search.h"

namespace zedevared_uzo::testing {

// Both search engines and the result pages on loopback, reached through a
// test FetchEnv: the engines over HTTPS (a CA made for the run) at their
// public names, the pages over HTTP as "pages.example". Pages are set before
// the requests they answer; every request is recorded in arrival order.
class StandInWeb {
 public:
  StandInWeb();
  ~StandInWeb();

  struct Page {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    // The answer waits this long (cut short when the stand-in closes).
    std::chrono::milliseconds delay{0};
  };
  // An engine's answer; with a query, only for that query (others get the
  // answer without one).
  void set_brave(Page page, const std::string& query = "");
  void set_duckduckgo(Page page, const std::string& query = "");
  // A page at http://pages.example<path>.
  void set_page(const std::string& path, Page page);

  // "GET /search?q=...", "POST /html/ q=...", "GET /p/1".
  std::vector<std::string> requests() const;
  const web_search::FetchEnv& env() const { return env_; }
  web_search::WebSearchConfig config() const;
  // The routes of the env as text, for a child process:
  // "ca=<file>;host=ip:port->port;..." (see setup's test routes).
  std::string routes_text() const;
  int canary_connections() const { return canary_.connections(); }

 private:
  // Waits out the page's delay, then writes it.
  void serve(const std::string& key, const std::string& fallback, httplib::Response& res);
  Page page_for(const std::string& key, const std::string& fallback) const;
  void record(const std::string& line);

  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<TlsLoopbackServer> engines_;
  LoopbackServer pages_;
  CanaryListener canary_;
  web_search::FakeResolver resolver_;
  web_search::FetchEnv env_;
  mutable std::mutex mutex_;
  std::condition_variable closing_cv_;
  bool closing_ = false;
  std::map<std::string, Page> routes_;
  std::vector<std::string> requests_;
};

// A result page of the first engine in its markup, and a form answer of the
// second, each listing (title, url, snippet) in order.
struct FixtureResult {
  std::string title;
  std::string url;
  std::string snippet;
};
std::string brave_fixture(const std::vector<FixtureResult>& results);
std::string duckduckgo_fixture(const std::vector<FixtureResult>& results);

// First-engine pages of about `bytes` on which a reader that reads the title
// tag, or the title text region, again for every marker takes quadratic
// time. Every marker has a link of its own, and none makes a result: in the
// first, all markers stand in one tag without a title and with no text after
// it; in the second, each marker has a tag of its own whose text, up to one
// "</div>" at the very end, is markup alone.
std::string brave_shared_tag_page(size_t bytes);
std::string brave_long_title_page(size_t bytes);
// Every marker has a tag opening of its own, and all of them share one ">"
// at the very end of the page.
std::string brave_unclosed_tags_page(size_t bytes);

}  // namespace zedevared_uzo::testing
