/*
 * Runs check_for_update against a loopback server whose manifest is built and signed inside each
 * test, then tries the minisign and version parsers on their own. The handler answers with
 * whatever answer_ holds and counts its calls, so a test first sets answer_ or settings_, then
 * calls check() or failure_text(), and may read requests_ to learn whether the network was
 * reached. The running version is fixed at 0.1.1, which makes 0.1.2 newer.
 */
#include "shell/update_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/json.h"
#include "support/bound_port.h"
#include "support/loopback_server.h"
#include "support/minisign_signer.h"
#include "support/test_profile.h"

namespace zedevared_uzo::shell {
namespace {

using testing::base64_of;
using testing::LoopbackServer;
using testing::MinisignSigner;
using testing::signer;

// The signature covers separate data, not these fields, so only the version in its trusted comment
// ties it to the announced one.
Json manifest(const std::string& announced, const std::string& signature) {
  return Json{{"version", announced},
              {"notes", "Fixes"},
              {"pub_date", "2026-01-01T00:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1:1/a.tar.gz"}, {"signature", signature}}}}}};
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.server().Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // An empty answer_, the state before announce(), means "no update" and is sent as 204
      // without a body.
      if (answer_.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(answer_, "application/json");
    });
    host_.start();
    settings_.endpoints = {host_.url("/updates/latest.json")};
    settings_.pubkey = signer().pubkey();
  }
  // The two versions are passed separately so that they can disagree: one goes into the manifest,
  // the other into the signed comment.
  void announce(const std::string& announced, const std::string& comment) {
    answer_ = manifest(announced, signer().sign("release", comment)).dump();
  }
  Result<std::optional<FoundUpdate>> check() {
    auto http = platform::HttpClient::build({});
    return check_for_update(settings_, "0.1.1", **http);
  }
  // A check that succeeds, even without finding an update, gives "no failure", so a comparison
  // with an expected error then fails readably.
  std::string failure_text() {
    auto result = check();
    return result ? std::string("no failure") : to_string(result.error());
  }

  LoopbackServer host_;
  std::string answer_;
  std::atomic<int> requests_{0};
  UpdaterSettings settings_;
};

TEST_F(UpdateCheck, WithoutAKeyNothingIsAsked) {
  // The endpoint stays valid, so a count of zero shows that the missing key alone stops the check.
  settings_.pubkey.reset();
  const auto failure = check();
  ASSERT_FALSE(failure);
  // A code of its own: the page says that this build has no updates, not
  // that the connection failed.
  EXPECT_EQ(error_kind_name(failure.error()), "updates_not_configured");
  EXPECT_EQ(to_string(failure.error()), fmt::format("updates_not_configured: {}", kUpdatesNotConfigured));
  EXPECT_EQ(requests_, 0);
}

TEST_F(UpdateCheck, NoUpdateFor204OrAVersionNotNewer) {
  for (const std::string version : {"", "0.1.1", "0.1.0"}) {
    if (version.empty())
      answer_.clear();
    else
      announce(version, "version:" + version);
    auto result = check();
    // Having no update is a success that holds an empty optional, not an error.
    ASSERT_TRUE(result) << version << ": " << to_string(result.error());
    EXPECT_FALSE(result->has_value()) << version;
  }
}

TEST_F(UpdateCheck, ANewerSignedVersionIsFoundInBothSignatureForms) {
  for (bool legacy : {false, true}) {
    // The text after the version shows that a comment may say more than the version.
    answer_ = manifest("0.1.2", signer().sign("release", "version:0.1.2 build", legacy)).dump();
    auto result = check();
    ASSERT_TRUE(result && result->has_value()) << legacy;
    EXPECT_EQ((*result)->version, "0.1.2");
    EXPECT_EQ((*result)->current_version, "0.1.1");
    EXPECT_EQ((*result)->notes, "Fixes");
    EXPECT_EQ((*result)->signature.prehashed, !legacy);
  }
}

TEST_F(UpdateCheck, TheSignedVersionMustBeTheAnnouncedOne) {
  // The signature itself is valid here; only the versions differ.
  announce("0.1.2", "version:0.1.3");
  EXPECT_EQ(failure_text(),
            "The update was signed for version 0.1.3 but the update endpoint announced version 0.1.2. The endpoint "
            "response may have been tampered with to force installing a different release.");
  announce("0.1.2", "timestamp:1");
  EXPECT_EQ(failure_text(),
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
}

TEST_F(UpdateCheck, AnotherKeyOrAnAlteredCommentIsRefused) {
  const MinisignSigner other;
  answer_ = manifest("0.1.2", other.sign("release", "version:0.1.2")).dump();
  EXPECT_EQ(failure_text(), "the update was signed with another key");

  std::string file = *decode_base64(signer().sign("release", "version:0.1.2"));
  // Both texts are 13 characters long, so the file keeps its layout. The manifest announces 0.1.9
  // too, which leaves the comment's signature as the only mismatch.
  file.replace(file.find("version:0.1.2"), 13, "version:0.1.9");
  answer_ = manifest("0.1.9", base64_of(file)).dump();
  EXPECT_EQ(failure_text(), "the update's trusted comment signature is invalid");
}

TEST_F(UpdateCheck, PlainHttpOutsideThisMachineIsRefusedBeforeAnyRequest) {
  // The second endpoint would answer, so zero requests shows that one insecure entry refuses the
  // whole list instead of being skipped.
  settings_.endpoints = {"http://example.com/updates/latest.json", host_.url("/updates/latest.json")};
  EXPECT_EQ(failure_text(), "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(requests_, 0);
}

TEST_F(UpdateCheck, ADeadFirstEndpointFallsToTheSecond) {
  // A port of the test's own on which nothing listens: the connection is refused.
  const testing::BoundPort dead;
  settings_.endpoints = {fmt::format("http://127.0.0.1:{}/updates/latest.json", dead.port()),
                         host_.url("/updates/latest.json")};
  announce("0.1.2", "version:0.1.2");
  auto result = check();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(requests_, 1);
}

TEST_F(UpdateCheck, AManifestOverTheLimitIsRefused) {
  announce("0.1.2", "version:0.1.2");
  Json big = Json::parse(answer_);
  // The notes alone fill the limit, so the other fields push the manifest over it.
  big["notes"] = std::string(kMaxManifestBytes, 'x');
  answer_ = big.dump();
  EXPECT_NE(failure_text(), "no failure");
}

TEST(Minisign, TheSignatureCoversExactlyTheData) {
  const MinisignKey key = *parse_minisign_key(signer().pubkey());
  for (bool legacy : {false, true}) {
    const MinisignSignature sig = *parse_minisign_signature(signer().sign("the archive", "version:0.1.2", legacy));
    EXPECT_TRUE(verify_minisign(key, sig, "the archive")) << legacy;
    // Same length, last letter changed.
    EXPECT_FALSE(verify_minisign(key, sig, "the archivf")) << legacy;
  }
}

TEST(UpdateVersion, ParsesOnlyThreeNumbers) {
  // The middle part is read as the number 10, not digit by digit.
  EXPECT_EQ(parse_version("0.10.2"), (std::array<uint64_t, 3>{0, 10, 2}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.2.x", "1..2", "1.2.3-rc1", "v1.2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace zedevared_uzo::shell
