/*
 * Exercises the key file against real temporary directories: creation and reading back, refusal of
 * damaged files, storing through the temporary name, wrapping keys of different users, and the
 * choice of the wrapping directory. Each test passes its own wrapping directory, so the "user" in
 * these tests is simply a directory. Expected errors are compared as whole texts, because the text
 * is how a test tells which check refused the file.
 */
#include "db/key_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "db/privacy_support.h"
#include "platform/key_sealing.h"
#include "support/test_profile.h"

namespace zedevared_uzo::db {
namespace {

namespace fs = std::filesystem;
using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

// Repeated here because the originals are private to key_file.cc; a change of wording there must
// be made here too.
constexpr std::string_view kCorrupt = "the encryption key file is corrupt, so the database was not opened";
constexpr std::string_view kNotUnlocked =
    "the encryption key could not be unlocked with this user account, so the database was left unchanged";

// Builds a file with the right magic and a properly sealed secret, so that a secret size other
// than 32 is the only thing wrong with it.
std::string sealed_file_of(const fs::path& wrapping_dir, size_t secret_size) {
  std::string secret(secret_size, 'k');
  auto blob = platform::seal_for_user(wrapping_dir,
                                      std::span(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()));
  EXPECT_TRUE(blob);
  return std::string(kKeyFileMagic) + blob.value_or("");
}

// Appends whole 32-byte keys and cuts the surplus: 60 bytes take two keys, 300 take ten.
std::string random_bytes(size_t n) {
  std::string out;
  while (out.size() < n) {
    const DatabaseKey k = generate_database_key();
    out.append(reinterpret_cast<const char*>(k.bytes().data()), k.bytes().size());
  }
  return out.substr(0, n);
}

TEST(KeyFileTest, ReadCreateAndRefuse) {
  TempDir profile;
  const fs::path wrap = profile.path();
  const fs::path key_path = profile / "config" / "db-key.dpapi";

  // Created on first use, sealed, and read back the same.
  auto created = read_database_key(key_path, false, wrap);
  ASSERT_TRUE(created) << created.error();
  const std::string file = read_text(key_path);
  EXPECT_TRUE(file.starts_with("SORVIKEY1"));
  // The magic and an unsealed key would be exactly 9 + 32 = 41 bytes, so sealing has to add
  // something.
  EXPECT_GT(file.size(), 41u);
  // The raw key bytes must not occur anywhere in the file.
  EXPECT_EQ(file.find(std::string_view(reinterpret_cast<const char*>(created->bytes().data()), 32)), std::string::npos);
  EXPECT_EQ(fs::status(key_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(profile / "config" / "db-key.dpapi.tmp"));
  auto again = read_database_key(key_path, true, wrap);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::ranges::equal(created->bytes(), again->bytes()));

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    bool required;
    std::string_view expected;
  };
  const std::string magic(kKeyFileMagic);
  // The 40-byte file falls just under the length limit, while the 41-byte one passes it and fails
  // in unsealing. The long random blob is read with required off, which shows that a file that
  // cannot be unlocked is an error and is not replaced by a new key.
  const Case cases[] = {
      {"missing, required", std::nullopt, true,
       "the encryption key is missing, so the existing database was not opened or replaced"},
      {"empty", std::string(), true, kCorrupt},
      {"shorter than 41 bytes", magic + std::string(31, 'x'), true, kCorrupt},
      {"bad magic", "SORVIKEY2" + random_bytes(60), true, kCorrupt},
      {"41 bytes, random blob", magic + random_bytes(32), true, kNotUnlocked},
      {"long random blob", magic + random_bytes(300), false, kNotUnlocked},
      {"seals 16 bytes", sealed_file_of(wrap, 16), true, kCorrupt},
      {"seals 64 bytes", sealed_file_of(wrap, 64), true, kCorrupt},
  };
  for (const auto& c : cases) {
    const fs::path path = profile / "cases" / "db-key.dpapi";
    // Removes the previous case's file, so a case without content really finds none.
    fs::remove_all(path.parent_path());
    if (c.content) write_text(path, *c.content);
    auto key = read_database_key(path, c.required, wrap);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.expected) << c.name;
  }
}

TEST(KeyFileTest, CorruptFilesNeverReachTheUnsealer) {
  TempDir profile;
  const fs::path wrap = profile / "wrap";
  // This first read creates the wrapping key as well as the key file; the permission change below
  // needs it to exist.
  ASSERT_TRUE(read_database_key(profile / "db-key.dpapi", false, wrap));
  // An unusable wrapping key makes every unsealing attempt fail with its own
  // text, so the corrupt text shows the unsealer was not asked.
  fs::permissions(wrap / platform::kWrappingKeyFileName, fs::perms::group_read, fs::perm_options::add);
  // The first two are too short; the third is long enough and fails on the magic alone.
  for (const std::string& content : {std::string(), std::string("SORVIKEY"), "XORVIKEY1" + random_bytes(60)}) {
    write_text(profile / "db-key.dpapi", content);
    auto key = read_database_key(profile / "db-key.dpapi", true, wrap);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), kCorrupt);
  }
  // The witness: a file that does reach the unsealer gets its text.
  write_text(profile / "db-key.dpapi", std::string(kKeyFileMagic) + "\x01" + random_bytes(60));
  auto key = read_database_key(profile / "db-key.dpapi", true, wrap);
  ASSERT_FALSE(key);
  // Group read added to mode 0600 gives the 0640 in the text. Seeing it proves that the changed
  // permissions do stop the unsealer, without which the loop above would show nothing.
  EXPECT_NE(key.error().find("is open to other users (mode 0640)"), std::string::npos) << key.error();
}

TEST(KeyFileTest, StoreGoesThroughTheTemporaryName) {
  TempDir profile;
  const fs::path key_path = profile / "config" / "db-key.dpapi";
  // A leftover temporary (of another mode) does not block the store.
  write_text(profile / "config" / "db-key.dpapi.tmp", "half-written");
  fs::permissions(profile / "config" / "db-key.dpapi.tmp", fs::perms::all);
  const DatabaseKey key = generate_database_key();
  ASSERT_TRUE(store_database_key(key_path, key, profile.path()));
  EXPECT_FALSE(fs::exists(profile / "config" / "db-key.dpapi.tmp"));
  // The result is 0600 although the leftover temporary was open to everyone, so its mode must not
  // carry over.
  EXPECT_EQ(fs::status(key_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto read = read_database_key(key_path, true, profile.path());
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::ranges::equal(read->bytes(), key.bytes()));

  // A directory in the key's place counts as missing; storing over it fails
  // at the rename and leaves the temporary behind.
  const fs::path dir_path = profile / "other" / "db-key.dpapi";
  fs::create_directories(dir_path / "x");
  auto over_dir = read_database_key(dir_path, false, profile.path());
  ASSERT_FALSE(over_dir);
  // With required off, a key is generated and the failure comes from storing it; the part after
  // the colon is the system's own error text.
  EXPECT_EQ(over_dir.error(), "could not store the encryption key: Is a directory");
  EXPECT_TRUE(fs::exists(profile / "other" / "db-key.dpapi.tmp"));
  // With required on, the same path stops before a key is generated or stored.
  auto required = read_database_key(dir_path, true, profile.path());
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), "the encryption key is missing, so the existing database was not opened or replaced");
}

TEST(KeyFileTest, KeyFromAnotherAccountIsNotUnlocked) {
  TempDir profile;
  ASSERT_TRUE(read_database_key(profile / "db-key.dpapi", false, profile / "user-a"));
  // Another user has another wrapping key (or none at all).
  ASSERT_TRUE(read_database_key(profile / "unrelated.dpapi", false, profile / "user-b"));
  // user-b has a wrapping key, made by the unrelated file above, but the wrong one; user-c has no
  // directory at all. Both must give the same text.
  for (const char* user : {"user-b", "user-c"}) {
    auto key = read_database_key(profile / "db-key.dpapi", true, profile / user);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), kNotUnlocked) << user;
  }
  // A failed read must not create a wrapping key for a user who had none.
  EXPECT_FALSE(fs::exists(profile / "user-c"));
}

TEST(KeyFileTest, WrappingKeyLocationFollowsTheProfile) {
  TempDir dir;
  const auto test_profile = profile::ProfilePaths::for_root(dir / "test-profile", profile::ProfileKind::kTest);
  EXPECT_EQ(*wrapping_key_directory(test_profile), dir / "test-profile" / "config");

  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because the pointer from getenv may no longer hold it once setenv changes
  // the variable.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (dir / "config-home").c_str(), 1);
  const auto production = profile::ProfilePaths::for_root(dir / "prod", profile::ProfileKind::kProduction);
  // The checks use EXPECT, which does not leave the test on a mismatch, so the variable is still
  // restored below.
  EXPECT_EQ(*wrapping_key_directory(production), dir / "config-home" / "vod.ezovodado.zuz");
  // The environment belongs to the whole process, so later tests would see the change. A variable
  // that was unset is removed again rather than set to empty text.
  if (previous) {
    ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace zedevared_uzo::db
