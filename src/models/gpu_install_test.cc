/*
 * Tests the reading and lookup of digests, the mapping from backend and architecture to an archive
 * name, and the hash check of an archive. The inputs are the embedded document, small JSON values
 * and a three-byte file in a temporary folder, so nothing is downloaded and no engine is needed.
 * Several expectations spell out the tag b11905 and have to change together with the engine build.
 */
#include "models/gpu_install.h"

#include <gtest/gtest.h>

#include <cctype>

#include "support/test_profile.h"
#include "support/test_values.h"

namespace zedevared_uzo::models {
namespace {

using zedevared_uzo::testing::message;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

const std::string kAsset = "llama-b11905-bin-ubuntu-vulkan-x64.tar.gz";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(EngineHashesTest, TheEmbeddedDocumentNamesNineAssetsWithoutDigests) {
  const Json& assets = engine_hash_manifest();
  ASSERT_EQ(assets.size(), 9u);
  // This relies on Json keeping the document's own order: sorted keys would put the "ubuntu" name
  // checked below ahead of this "win" one.
  EXPECT_EQ(assets.begin().key(), "llama-b11905-bin-win-cpu-x64.zip");
  ASSERT_TRUE(assets.contains(kAsset));
  // Until the publisher's digests are filled in, nothing is trusted.
  for (const auto& [name, digest] : assets.items()) EXPECT_FALSE(trusted_digest(assets, name)) << name;
  // Parsed again from the raw bytes because the manifest keeps only the assets object, without the
  // version and tag beside it.
  const Json doc = Json::parse(embedded_engine_hashes());
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["tag"], "b11905");
}

TEST(EngineHashesTest, ParseRules) {
  struct Case {
    std::string text;
    std::string error;  // "" when it parses
  };
  // The second row parses although its version is a text and its asset value a number: only the
  // shape of the document is checked here, and values are judged later by trusted_digest.
  const std::vector<Case> cases = {
      {R"({"assets": {}})", ""},
      {R"({"version": "anything", "assets": {"a": 5}})", ""},
      {"{", "catalog/engine-hashes.json"},
      {"", "catalog/engine-hashes.json"},
      {"[]", "engine hash assets"},
      {R"({"version": 1})", "engine hash assets"},
      {R"({"assets": []})", "engine hash assets"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_engine_hashes(c.text);
    EXPECT_EQ(parsed ? "" : to_string(parsed.error()), c.error) << c.text;
  }
}

TEST(EngineHashesDeathTest, ABrokenDocumentStopsTheProcess) {
  // The statement runs in a child process and its stderr is matched, so the abort does not end the
  // test run.
  EXPECT_DEATH(load_engine_hashes_or_die("not json"), "catalog/engine-hashes.json");
  EXPECT_DEATH(load_engine_hashes_or_die(R"({"assets": 1})"), "engine hash assets");
}

TEST(EngineHashesTest, TrustedDigestsAreSixtyFourHexDigits) {
  const std::string digest(64, 'a');
  // The lengths 63 and 65 enclose the one accepted length of 64.
  const Json assets = {{"lower", digest},
                       {"upper", std::string(64, 'F')},
                       {"short", std::string(63, 'a')},
                       {"long", std::string(65, 'a')},
                       {"nonhex", std::string(63, 'a') + "g"},
                       {"number", 5}};
  EXPECT_EQ(trusted_digest(assets, "lower"), digest);
  EXPECT_EQ(trusted_digest(assets, "upper"), std::string(64, 'f'));
  for (const char* name : {"short", "long", "nonhex", "number", "missing"}) {
    EXPECT_FALSE(trusted_digest(assets, name)) << name;
  }
}

TEST(GpuBuildTest, MapsThisComputerToItsArchive) {
  auto build = gpu_build_for(EngineBackend::kVulkan, "x64");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->asset, kAsset);
  EXPECT_EQ(build->identity, "b11905-vulkan-linux-x64");
  const auto other = gpu_build_for(EngineBackend::kVulkan, "arm64");
  ASSERT_FALSE(other);
  EXPECT_EQ(to_string(other.error()), "no llama.cpp build for linux/arm64");
}

// The models view offers the install only when it can complete: the
// embedded document has no digests, so no build is trusted.
TEST(GpuBuildTest, TrustedOnlyWithADigestForThisComputersArchive) {
  const GpuEngineSource shipped;
  GpuEngineSource with_digest;
  // The digest only has to be well formed, since gpu_build_trusted compares it with no archive.
  with_digest.assets = Json{{kAsset, std::string(64, 'a')}};
  const struct {
    const char* name;
    const GpuEngineSource& source;
    EngineBackend backend;
    std::string_view arch;
    bool trusted;
  } cases[] = {
      {"the shipped, empty digests", shipped, EngineBackend::kVulkan, "x64", false},
      {"a digest for the archive", with_digest, EngineBackend::kVulkan, "x64", true},
      {"no build for the architecture", with_digest, EngineBackend::kVulkan, "arm64", false},
      {"the CPU backend", with_digest, EngineBackend::kCpu, "x64", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_build_trusted(c.source, c.backend, c.arch), c.trusted) << c.name;
}

TEST(HashEngineArchiveTest, ComparesAndRemovesOnFailure) {
  TempDir dir;
  // SHA-256 of "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  write_text(dir / "a.tar.gz", "abc");
  // A match leaves the file in place, which the next check needs in order to reach the comparison.
  EXPECT_TRUE(hash_engine_archive(dir / "a.tar.gz", "  " + upper(abc) + "\n"));
  EXPECT_EQ(message(hash_engine_archive(dir / "a.tar.gz", std::string(64, '0'))),
            "engine_integrity: downloaded engine archive did not match the trusted SHA-256");
  EXPECT_FALSE(fs::exists(dir / "a.tar.gz"));
  // The mismatch has deleted the file, so even the right digest now fails at opening it. Only the
  // start of the message is compared, as the rest comes from the failed open.
  EXPECT_EQ(message(hash_engine_archive(dir / "a.tar.gz", abc))
                .rfind("engine_integrity: could not hash the engine "
                       "archive: open ",
                       0),
            0u);
}

}  // namespace
}  // namespace zedevared_uzo::models
