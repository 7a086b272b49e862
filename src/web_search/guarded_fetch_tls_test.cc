#include <gtest/gtest.h>

#include <memory>

#include "support/canary_listener.h"
#include "support/loopback_server.h"
#include "support/test_certificates.h"
#include "support/test_profile.h"
#include "web_search/guarded_fetch.h"

namespace zedevared_uzo::web_search {
namespace {

using testing::LoopbackServer;
using testing::TlsLoopbackServer;

// HTTPS stand-ins under a CA made for the run: "secure.example" (8.8.4.4:443)
// with a certificate the CA signed, "rogue.example" (1.1.1.1:443) with one it
// did not, and a plain host at 8.8.8.8:80.
class GuardedFetchTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testing::make_test_certificates(dir_.path(), {"secure.example"});
    secure_ = std::make_unique<TlsLoopbackServer>(certs_.cert_file.c_str(), certs_.key_file.c_str());
    rogue_ = std::make_unique<TlsLoopbackServer>(certs_.rogue_cert_file.c_str(), certs_.rogue_key_file.c_str());
    const auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/html"); };
    secure_->server().Get("/ok", ok);
    rogue_->server().Get("/ok", ok);
    secure_->server().Get(
        "/down", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://8.8.8.8/ok"); });
    plain_.server().Get("/ok",
                        [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/html"); });
    plain_.server().Get(
        "/up", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://secure.example/ok"); });
    env_.reroute["8.8.4.4:443"] = secure_->start();
    env_.reroute["1.1.1.1:443"] = rogue_->start();
    env_.reroute["8.8.8.8:80"] = plain_.start();
    resolver_.set("secure.example", {{"8.8.4.4"}});
    resolver_.set("rogue.example", {{"1.1.1.1"}});
    env_.resolve = resolver_.resolver();
    env_.loopback_only = true;
    env_.ca_file = certs_.ca_file;
  }

  std::string get(const std::string& url) {
    FetchRequest request;
    request.url = url;
    const auto r = fetch_text(request, env_, nullptr);
    return r ? r->body : std::string(fetch_error_text(r.error()));
  }

  testing::TempDir dir_;
  testing::TestCertificates certs_;
  std::unique_ptr<TlsLoopbackServer> secure_;
  std::unique_ptr<TlsLoopbackServer> rogue_;
  LoopbackServer plain_;
  FakeResolver resolver_;
  FetchEnv env_;
};

TEST_F(GuardedFetchTlsTest, SchemesAcrossRedirectsAndCertificates) {
  EXPECT_EQ(get("https://secure.example/ok"), "secure");
  EXPECT_EQ(get("https://secure.example/down"), "downgrade");
  EXPECT_EQ(get("http://8.8.8.8/up"), "secure");
  // The CA never signed this one: the request fails like any failed send.
  EXPECT_EQ(get("https://rogue.example/ok"), "dns-failed");
}

}  // namespace
}  // namespace zedevared_uzo::web_search
