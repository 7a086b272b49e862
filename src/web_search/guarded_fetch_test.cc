#include "web_search/guarded_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/canary_listener.h"
#include "support/loopback_server.h"

namespace zedevared_uzo::web_search {
namespace {

using testing::CanaryListener;
using testing::LoopbackServer;

// 3,000,000 bytes with a marker every 1000 bytes, so a shifted cut shows.
std::string big_body() {
  std::string body(3'000'000, 'x');
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + (i / 1000) % 26);
  return body;
}

std::string text_of(const FetchResult<FetchedBody>& r) { return r ? "ok" : std::string(fetch_error_text(r.error())); }

// A stand-in web host reached as 8.8.8.8:80 through the reroute table, with a
// fake resolver and a canary that must never see a connection.
class GuardedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = host_.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/html"); });
    s.Get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      const int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "text/html");
      res.status = 302;
      res.set_header("Location", "http://8.8.8.8/r/" + std::to_string(left - 1));
    });
    s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("target"));
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("error page", "text/html");
    });
    s.Post("/post307", [this](const httplib::Request& req, httplib::Response& res) {
      posted_ = req.body;
      res.status = 307;
      res.set_header("Location", "/echo");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(big_body(), "text/html"); });
    s.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 200 && !stopping_; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sink.done();
        return true;
      });
    });
    host_.start();
    resolver_.set("pages.example", {{"8.8.8.8"}});
    resolver_.set("tenner.example", {{"10.0.0.1"}});
    resolver_.set("mixed.example", {{"8.8.8.8", "10.0.0.1"}});
    resolver_.set("rebind.example", {{"8.8.8.8"}, {"127.0.0.1"}});
    resolver_.set("hang.example", {{"hang"}});
    env_.resolve = resolver_.resolver();
    env_.reroute["8.8.8.8:80"] = host_.port();
    env_.loopback_only = true;
  }
  void TearDown() override {
    stopping_ = true;
    EXPECT_EQ(canary_.connections(), 0);
  }

  FetchResult<FetchedBody> get(const std::string& url, size_t limit = 2'000'000) {
    FetchRequest request;
    request.url = url;
    request.limit = limit;
    request.timeout = std::chrono::milliseconds(8'000);
    return fetch_text(request, env_, nullptr);
  }
  std::string canary(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(canary_.port()) + path;
  }

  LoopbackServer host_;
  CanaryListener canary_;
  FakeResolver resolver_;
  FetchEnv env_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::string posted_;
};

TEST_F(GuardedFetchTest, GuardTable) {
  const std::string port = std::to_string(canary_.port());
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:" + port + "/", "local-name"},
      {"http://LocalHost:" + port + "/", "local-name"},
      {"http://localhost.:" + port + "/", "local-name"},
      {"http://LOCALHOST..:" + port + "/", "local-name"},
      {"http://a.localhost/", "local-name"},
      {"http://printer.local/", "local-name"},
      {"http://metadata.internal/", "local-name"},
      {"http://[fe80::1%25eth0]:" + port + "/", "local-name"},
      {"http://127.0.0.1:" + port + "/", "private-address"},
      {"http://[::1]:" + port + "/", "private-address"},
      {"http://[::ffff:10.0.0.1]/", "private-address"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "private-address"},
      {"http://[fe80::1]/", "private-address"},
      {"http://[2002:c0a8:101::1]/", "private-address"},
      {"http://[2001:0:4136:e378:8000:63bf:80ff:fffe]/", "private-address"},
      {"http://[64:ff9b::a00:1]/", "private-address"},
      {"http://100.64.0.1/", "private-address"},
      {"http://169.254.169.254/", "private-address"},
      {"http://2130706433:" + port + "/", "private-address"},
      {"http://0177.0.0.1:" + port + "/", "private-address"},
      {"http://0x7f.1:" + port + "/", "private-address"},
      {"http://127.1:" + port + "/", "private-address"},
      {"http://tenner.example/", "private-address"},
      {"http://mixed.example/", "private-address"},
      {"http://user@8.8.8.8/ok", "credentials"},
      {"http://user:secret@8.8.8.8/ok", "credentials"},
      {"http://:secret@8.8.8.8/ok", "credentials"},
      {"ftp://8.8.8.8/ok", "scheme"},
      {"file:///etc/passwd", "scheme"},
      {"not a url", "malformed"},
      {"http://localhost.example/ok", "dns-failed"},  // passes the name rules; unknown to the resolver
      {"http://9.9.9.9/ok", "dns-failed"},            // public but not routed: refused at the socket
      {"http://8.8.8.8/ok", "ok"},
      {"http://pages.example/ok", "ok"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(text_of(get(url)), expected) << url;
  EXPECT_EQ(resolver_.calls("tenner.example"), 1);
  EXPECT_EQ(get("http://pages.example/ok")->body, "hello");
}

TEST(CheckHost, DigitAndOctalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"2130706433", "local-name"},    {"167772161", "local-name"}, {"0177.0.0.1", "local-name"},
      {"1.00.2.3", "local-name"},      {"a.0123.b", "local-name"},  {"134744072", "8.8.8.8"},
      {"99999999999", "name"},         {"0", "local-name"},         {"8.8.8.8", "8.8.8.8"},
      {"10.0.0.1", "private-address"}, {"a:b", "malformed"},        {"example.com", "name"},
  };
  for (const auto& [host, expected] : cases) {
    const auto r = check_host(host);
    const std::string got = !r ? std::string(fetch_error_text(r.error())) : *r ? (*r)->text() : "name";
    EXPECT_EQ(got, expected) << host;
  }
}

TEST_F(GuardedFetchTest, RedirectsAndStatuses) {
  EXPECT_EQ(get("http://8.8.8.8/r/3")->body, "arrived");
  EXPECT_EQ(requests_, 4);
  requests_ = 0;
  EXPECT_EQ(text_of(get("http://8.8.8.8/r/4")), "too-many-redirects");
  EXPECT_EQ(requests_, 4);
  for (const char* code : {"404", "500", "304", "302"}) {
    EXPECT_EQ(text_of(get(std::string("http://8.8.8.8/status/") + code)), "malformed") << code;
  }
  FetchRequest post;
  post.url = "http://8.8.8.8/post307";
  post.form = Form{{"q", "a b&c=ü*-._~"}, {"df", ""}};
  const auto echoed = fetch_text(post, env_, nullptr);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "GET:");
  EXPECT_EQ(posted_, "q=a+b%26c%3D%C3%BC*-._%7E&df=");
}

TEST_F(GuardedFetchTest, RedirectsToLocalTargetsAreRefused) {
  const std::string port = std::to_string(canary_.port());
  const std::pair<std::string, std::string> cases[] = {
      {canary("/"), "private-address"},
      {"http://169.254.169.254/", "private-address"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "private-address"},
      {"http://2130706433:" + port + "/", "private-address"},
      {"http://0177.0.0.1:" + port + "/", "private-address"},
      {"http://tenner.example:" + port + "/", "private-address"},
      {"http://localhost:" + port + "/", "local-name"},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(text_of(get("http://8.8.8.8/to?target=" + httplib::detail::encode_query_param(target))), expected)
        << target;
  }
}

TEST_F(GuardedFetchTest, RebindingResolverIsAskedOncePerHop) {
  const auto r = get("http://rebind.example/to?target=http://rebind.example/ok");
  EXPECT_EQ(text_of(r), "private-address");
  EXPECT_EQ(resolver_.calls("rebind.example"), 2);
}

TEST_F(GuardedFetchTest, ProxyVariablesAreIgnored) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, canary().c_str(), 1);
  }
  const auto r = get("http://8.8.8.8/ok");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(GuardedFetchTest, BodyLimitKeepsTheFirstBytes) {
  const auto cut = get("http://8.8.8.8/big", 2'000'000);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->body.size(), 2'000'000u);
  const std::string expected = big_body();
  EXPECT_EQ(cut->body, expected.substr(0, 2'000'000));
  EXPECT_EQ(get("http://8.8.8.8/big", 5'000'000)->body, expected);
}

TEST_F(GuardedFetchTest, SlowBodyAndHungResolverEndAtTheirDeadlines) {
  FetchRequest drip;
  drip.url = "http://8.8.8.8/drip";
  drip.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(text_of(fetch_text(drip, env_, nullptr)), "dns-failed");
  env_.resolve_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(text_of(get("http://hang.example/ok")), "dns-failed");
}

TEST_F(GuardedFetchTest, CancelEndsAResolverWait) {
  env_.resolve_timeout = std::chrono::hours(1);
  CancellationToken token;
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  FetchRequest request;
  request.url = "http://hang.example/ok";
  EXPECT_EQ(text_of(fetch_text(request, env_, &token)), "dns-failed");
  cancel.join();
}

TEST_F(GuardedFetchTest, CancelEndsATransfer) {
  CancellationToken token;
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  FetchRequest request;
  request.url = "http://8.8.8.8/drip";
  request.timeout = std::chrono::hours(1);
  EXPECT_EQ(text_of(fetch_text(request, env_, &token)), "dns-failed");
  cancel.join();
}

}  // namespace
}  // namespace zedevared_uzo::web_search
