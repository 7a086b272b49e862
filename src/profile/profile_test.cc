/*
 * Runs profile resolution against real directories in a temporary folder, with the environment
 * passed in as values, so the variables of the test process play no part. The fixture builds a
 * production root, and its helpers reduce each outcome to a result or a single string. The last
 * test calls the path functions directly, without the fixture.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

#include "support/test_profile.h"

namespace zedevared_uzo::profile {
namespace {

using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

// A fake user data folder with a production root inside it, and room for
// other profile directories beside it.
class ResolveProfileTest : public ::testing::Test {
 protected:
  // The production directory is really created, because links to it can be recognised only when
  // both paths exist and have canonical forms.
  void SetUp() override {
    os_root_ = tmp_ / "share";
    production_ = os_root_ / std::string(kAppIdentifier);
    std::filesystem::create_directories(production_);
  }

  // An argument left out stands for an unset variable, while " " stands for one that is set but
  // blank; resolution must treat both alike.
  ProfileResult resolve(std::optional<std::string> profile, std::optional<std::string> data_dir = std::nullopt,
                        std::optional<std::string> models_read = std::nullopt) {
    ProfileEnvironment env;
    env.os_data_root = os_root_;
    env.profile = std::move(profile);
    env.data_dir = std::move(data_dir);
    env.models_read_dir = std::move(models_read);
    return resolve_profile(kAppIdentifier, env);
  }

  // Folds success and failure into one string, so a table row can expect either: a resolved test
  // profile reads "ok:test", and a refusal reads as its own text.
  std::string error(std::optional<std::string> profile, std::optional<std::string> data_dir = std::nullopt,
                    std::optional<std::string> models_read = std::nullopt) {
    auto r = resolve(std::move(profile), std::move(data_dir), std::move(models_read));
    return r ? "ok:" + r->name : r.error();
  }

  TempDir tmp_;
  std::filesystem::path os_root_;
  std::filesystem::path production_;
};

TEST_F(ResolveProfileTest, ChoosesProfileFromTheVariable) {
  // This directory is not created: a development root, unlike a test root, need not exist yet.
  const std::string dev = (tmp_ / "dev").string();
  struct Case {
    std::optional<std::string> profile;
    std::optional<std::string> data_dir;
    std::string expected;
  };
  // The rows cover trimming, letter case and refusals. In the row with \xC3\x89, those two bytes
  // come back unchanged in the message while the letters around them are lowercased, since only
  // ASCII is folded.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ok:production"},
      {"  ", std::nullopt, "ok:production"},
      {"PRODUCTION", "   ", "ok:production"},
      {"Development\t", dev, "ok:development"},
      {std::string("\xff"), std::nullopt, "ok:production"},  // not UTF-8: unset
      {" Staging ", std::nullopt, "SORVI_PROFILE must be production, development, or test (got staging)"},
      {"T\xC3\x89ST", std::nullopt, "SORVI_PROFILE must be production, development, or test (got t\xC3\x89st)"},
      {"TEST", std::nullopt, "test profile requires SORVI_DATA_DIR and will not fall back to production"},
      {"production", "/elsewhere", "production profile does not accept SORVI_DATA_DIR; refusing to relocate it"},
      {"development", "data", "profile path must be absolute (got data)"},
      {"development", "/a/../..", "profile path escapes its root: /a/../.."},
      {"test", (tmp_ / "absent").string(), "test profile directory does not exist: " + (tmp_ / "absent").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.profile, c.data_dir), c.expected) << c.profile.value_or("<unset>");
  }
  // "/x" need not exist, because production refuses the variable before its path is looked at.
  EXPECT_EQ(error(std::nullopt, std::nullopt, "/x"), "production profile does not accept a separate model directory");
  EXPECT_EQ(error(std::nullopt, std::nullopt, " "), "ok:production");
}

TEST_F(ResolveProfileTest, ProductionAndDevelopmentRoots) {
  auto prod = resolve(std::nullopt);
  ASSERT_TRUE(prod);
  // Validation keeps names as written and resolves no links, so the root can be compared directly
  // with the path the fixture built.
  EXPECT_EQ(prod->root, production_);
  EXPECT_EQ(prod->database, production_ / "rizuzavov.db");
  EXPECT_EQ(prod->config, production_ / "config");
  EXPECT_FALSE(prod->models_read);

  auto dev = resolve("development");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->root, os_root_ / "vod.ezovodado.zuz.development");
  EXPECT_EQ(dev->kind, ProfileKind::kDevelopment);

  // With no data folder, resolution fails before it considers a profile kind.
  ProfileEnvironment no_home;
  EXPECT_EQ(resolve_profile(kAppIdentifier, no_home).error(),
            "the operating system data directory is unavailable; refusing to guess a profile");
}

TEST_F(ResolveProfileTest, RefusesRootsInsideProduction) {
  const std::string p = production_.string();
  // Each spelling reduces to production or to a folder below it. "/x/.." does so although "x" does
  // not exist, because ".." is applied to the text.
  for (const std::string& dir :
       {p, p + "/", p + "/sub", p + "/x/..", (os_root_ / "x" / ".." / kAppIdentifier).string()}) {
    auto r = resolve("development", dir);
    ASSERT_FALSE(r) << dir;
    // The message carries the normalised candidate, not the spelling passed in, so the expected
    // text goes through validate_profile_path as well.
    EXPECT_EQ(r.error(), "refusing profile path " + validate_profile_path(dir)->string() +
                             " because it resolves inside production " + p)
        << dir;
  }
  // Through a symbolic link too.
  std::filesystem::create_symlink(production_, tmp_ / "alias");
  // By name the alias lies outside production; only its canonical form shows that it leads there.
  EXPECT_FALSE(resolve("development", (tmp_ / "alias").string()));
}

// The steps share one directory and build on each other, so their order matters: empty, then a
// database without a marker, then the wrong marker, then the right one.
TEST_F(ResolveProfileTest, TestProfileMarkerRules) {
  const auto dir = tmp_ / "t";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(error("test", dir.string()), "ok:test");  // empty: passes

  write_text(dir / "rizuzavov.db", "x");
  EXPECT_EQ(error("test", dir.string()),
            "refusing to open unmarked database " + (dir / "rizuzavov.db").string() + " in test mode");

  write_text(dir / "profile.json", "{\"profile\":\"development\"}\n");
  EXPECT_EQ(error("test", dir.string()),
            "refusing to open " + dir.string() + " as a test profile; its marker is not test");

  // The database is still there, so this shows that the test marker alone is enough to accept it.
  write_text(dir / "profile.json", "{\"profile\":\"test\"}\n");
  EXPECT_EQ(error("test", dir.string()), "ok:test");

  write_text(tmp_ / "file", "x");
  EXPECT_EQ(error("test", (tmp_ / "file").string()),
            "test profile path is not a directory: " + (tmp_ / "file").string());
}

TEST_F(ResolveProfileTest, ReadOnlyModelDirectory) {
  const auto dir = tmp_ / "t";
  std::filesystem::create_directories(dir / "models" / "extra");
  EXPECT_EQ(error("test", dir.string(), (dir / "models").string()),
            "the read-only model directory is the profile's writable model directory");
  // "x" is never created. The path passes because it is reduced to the models folder before the
  // disk is asked, and is then recognised as the writable one.
  EXPECT_EQ(error("test", dir.string(), (dir / "models" / "x" / "..").string()),
            "the read-only model directory is the profile's writable model directory");
  EXPECT_EQ(error("test", dir.string(), (tmp_ / "nope").string()),
            "SORVI_MODELS_READ_DIR is not an existing directory: " + (tmp_ / "nope").string());
  // A folder nested in the writable model directory is allowed, since it is not the same location.
  auto ok = resolve("test", dir.string(), (dir / "models" / "extra").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->models_read, dir / "models" / "extra");
}

TEST(ProfilePathTest, ValidateAndCompare) {
  EXPECT_EQ(validate_profile_path("").error(), "profile path is empty");
  EXPECT_EQ(*validate_profile_path("/a//b/./c/../d/"), std::filesystem::path("/a/b/d"));
  // The explicit length 4 keeps the null and the "b" after it; without it the string would end at
  // "/a" and be accepted.
  EXPECT_EQ(validate_profile_path(std::string("/a\0b", 4)).error(), "profile path contains a null");
  // These paths are expected not to exist, so the comparison falls back to their normalised text,
  // where letter case counts.
  EXPECT_TRUE(is_same_location("/no/such/x/", "/no/such/./x"));
  EXPECT_FALSE(is_same_location("/no/such/X", "/no/such/x"));
  TempDir tmp;
  std::filesystem::create_symlink(tmp.path(), tmp / "link");
  // Both paths exist here, so the link is resolved and the two compare equal despite their
  // different names.
  EXPECT_TRUE(is_same_location(tmp / "link", tmp.path()));
}

}  // namespace
}  // namespace zedevared_uzo::profile
