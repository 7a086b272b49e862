/*
 * Runs the HTTP client against a server inside the test process, then checks its address policy
 * without one. The fixture registers its routes before the server starts, and the tests send
 * requests through clients made by client(). The /stall route sends one piece and then holds the
 * transfer open, which gives the cancellation, time limit and early stop tests something that will
 * not finish by itself. mutex_, cv_ and released_ connect that waiting handler with TearDown,
 * which lets it go.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "support/loopback_server.h"

namespace zedevared_uzo::platform {
namespace {

using namespace std::chrono_literals;
using zedevared_uzo::testing::LoopbackServer;

// Only an empty user agent is filled in, so a test can still pass its own. /ok echoes this value,
// which is why the body test can expect exact text.
std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
  if (options.user_agent.empty()) options.user_agent = "RizuzAvov/0.1.1";
  auto c = HttpClient::build(options);
  EXPECT_TRUE(c);
  return *c;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("User-Agent"), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/missing"); });
    // Redirects to itself, so only the client's redirect limit can end the request.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // The .invalid domain is reserved and never resolves. The test therefore looks for the
    // policy's own message, to tell a refusal from a failed lookup.
    s.Get("/away",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://example.invalid/x"); });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body + "|" + req.get_header_value("X-Test"), "text/plain");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        // Then nothing, until the test ends.
        std::unique_lock lock(mutex_);
        // The predicate covers a release that came before the wait as well as spurious wake-ups.
        // The 10 s cap frees the handler even if no release comes.
        cv_.wait_for(lock, 10s, [&] { return released_; });
        sink.done();
        return true;
      });
    });
    server_.start();
  }
  // The flag is set under the mutex so the waiting handler cannot miss it. Releasing before stop()
  // lets a handler still held in /stall finish without using up its 10 s.
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }

  LoopbackServer server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(HttpClientTest, FetchesStatusBodyAndLength) {
  auto r = client()->fetch({.url = server_.url("/ok")});
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "hello RizuzAvov/0.1.1");
  // "hello " is 6 bytes and the agent 15, so both sides are 21. An absent content length would
  // compare unequal and fail too.
  EXPECT_EQ(r->head.content_length, r->body.size());
  EXPECT_EQ(*r->head.header("content-type"), "text/plain");

  auto missing = client()->fetch({.url = server_.url("/missing")});
  // An error status is still an answer: fetch() succeeds and leaves judging the 404 to the caller.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->head.reason, "Not Found");
  EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(HttpClientTest, FollowsRedirectsWithinPolicy) {
  auto r = client()->fetch({.url = server_.url("/hop")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.url, server_.url("/ok"));

  auto loop = client()->fetch({.url = server_.url("/loop")});
  ASSERT_FALSE(loop);
  EXPECT_NE(to_string(loop.error()).find("too many redirects"), std::string::npos);

  // A redirect to plain HTTP outside this computer is refused.
  auto away = client()->fetch({.url = server_.url("/away")});
  ASSERT_FALSE(away);
  EXPECT_NE(to_string(away.error()).find("only HTTPS"), std::string::npos);

  // With a limit of 0 the redirect itself is the result, not a "too many redirects" error.
  auto unfollowed = client({.max_redirects = 0})->fetch({.url = server_.url("/hop")});
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->head.status, 302);
}

TEST_F(HttpClientTest, PostsBodyAndHeaders) {
  auto r = client()->fetch(
      {.method = "POST", .url = server_.url("/echo"), .headers = {{"X-Test", "yes"}}, .body = R"({"a":1})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"a":1}|yes)");
}

TEST_F(HttpClientTest, CancellingAStalledBodyReturnsPromptly) {
  CancellationToken token;
  std::string received;
  // The stop comes once the first piece is in, while the body stalls.
  std::promise<void> first_piece;
  // Taken just before cancel(), so the measured time includes the whole wake-up of the transfer.
  // It is read only after join().
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    first_piece.get_future().wait();
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  bool signalled = false;
  // A promise may be set only once, and a second set_value() would throw. exchange() returns the
  // old flag, so only the first call gets through.
  const auto signal_once = [&] {
    if (!std::exchange(signalled, true)) first_piece.set_value();
  };
  auto r = client()->stream({.url = server_.url("/stall")}, &token, nullptr, [&](std::string_view piece) -> Status {
    received.append(piece);
    signal_once();
    return {};
  });
  signal_once();  // a stream that ended without a piece fails below, not by hanging here
  canceller.join();
  const auto elapsed = std::chrono::steady_clock::now() - cancelled_at.load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_coded("cancelled"));
  EXPECT_EQ(received, "first");
  EXPECT_LT(elapsed, 5s);  // the body stalls for 10 s
}

TEST_F(HttpClientTest, RequestTimeLimitAndHandlerErrors) {
  // 150 ms is far below the 10 s stall, so the time limit is what ends this request.
  auto r = client()->fetch({.url = server_.url("/stall"), .timeout = 150ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_kind_name(r.error()), "http");

  // The handler's own coded error must come back, not a transport error caused by the aborted
  // transfer.
  auto aborted = client()->stream({.url = server_.url("/ok")}, nullptr, nullptr,
                                  [](std::string_view) -> Status { return fail(coded_error("checksum", "x")); });
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_coded("checksum"));
}

// A download refuses an error status as soon as the head arrives: the
// error names the address that answered, after any redirect.
TEST_F(HttpClientTest, AStatusErrorRaisedOnTheHeadNamesTheAddress) {
  auto r = client()->stream(
      {.url = server_.url("/gone")}, nullptr,
      [](const HttpResponseHead& head) -> Status {
        // The head handler sees only the final response, so the 302 from /gone does not reach it
        // and the address is that of /missing.
        if (head.status >= 400) return fail(http_status_error(head));
        return {};
      },
      [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()),
            "http: HTTP status client error (404 Not Found) for url (" + server_.url("/missing") + ")");
}

TEST_F(HttpClientTest, AHandlerThatSaysStopEndsTheTransferWithoutAnError) {
  // The body stalls after its first piece: only stopping lets stream() return.
  std::string received;
  int calls = 0;
  auto r = client()->stream({.url = server_.url("/stall")}, nullptr, nullptr,
                            [&](std::string_view piece) -> Result<StreamControl> {
                              ++calls;
                              received.append(piece);
                              return StreamControl::kStop;
                            });
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(received, "first");
  EXPECT_EQ(calls, 1);
}

TEST(HttpClientPolicyTest, RefusesOtherSchemesAndPlainHttpOutside) {
  auto c = client();
  for (const char* url :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://example.com/", "http://10.0.0.1/", "not a url"}) {
    auto r = c->fetch({.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(error_kind_name(r.error()), "http") << url;
  }
  EXPECT_TRUE(c->check_url("https://example.com/catalog/models.json"));
  EXPECT_TRUE(c->check_url("http://localhost:9/x"));
  EXPECT_TRUE(c->check_url("http://127.1.2.3:9/x"));
  EXPECT_TRUE(c->check_url("http://[::1]:9/x"));
  // An ordinary DNS name that merely begins like a loopback address, so matching a prefix of the
  // host would be wrong.
  EXPECT_FALSE(c->check_url("http://127.0.0.1.example.com/x"));
  // A line break in the agent would end its header line early, so build() refuses it.
  EXPECT_FALSE(HttpClient::build({.user_agent = "bad\r\nagent"}));
}

}  // namespace
}  // namespace zedevared_uzo::platform
