/*
 * Runs seal_for_user and unseal_for_user against real key folders on disk. Each test seals a
 * secret first, which creates the folder and its wrapping key, then unseals the blob after leaving
 * alone or altering the blob, the key file or the folder. Failures are told apart by kind:
 * kStoreUnusable for wrong modes, links or owners, kRefused for a missing key or a blob that the
 * key does not open.
 */
#include "platform/key_sealing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_profile.h"

namespace zedevared_uzo::platform {
namespace {

namespace fs = std::filesystem;
using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

// The span borrows the characters, so the text must outlive it; the string literals passed here
// last for the whole run.
std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Uses lstat so that a link reports on itself, not on its target. The struct is zeroed beforehand,
// so a missing path yields 0, which matches neither 0700 nor 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(KeySealingTest, RoundTripKeepsOneWrappingKey) {
  TempDir dir;
  const fs::path wrap = dir / "nested" / "wrap";
  auto blob = seal_for_user(wrap, bytes_of("0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 1u + 12 + 32 + 16);
  EXPECT_EQ(mode_of(wrap), 0700u);
  EXPECT_EQ(mode_of(wrap / kWrappingKeyFileName), 0600u);
  const std::string wrapping_key = read_text(wrap / kWrappingKeyFileName);

  // A second seal reuses the wrapping key, with a fresh nonce.
  auto second = seal_for_user(wrap, bytes_of("0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(second);
  EXPECT_NE(*blob, *second);
  EXPECT_EQ(read_text(wrap / kWrappingKeyFileName), wrapping_key);

  // Opens the first blob after the second seal, so a later seal must leave earlier blobs usable.
  auto plain = unseal_for_user(wrap, *blob);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->data()), plain->size()),
            "0123456789abcdef0123456789abcdef");

  // Any flipped bit fails authentication.
  for (size_t i : {size_t{0}, size_t{5}, blob->size() - 20, blob->size() - 1}) {
    // A new copy per pass keeps exactly one bit wrong; in the 61-byte blob the positions are 0, 5,
    // 41 and 60.
    std::string tampered = *blob;
    tampered[i] ^= 0x01;
    auto refused = unseal_for_user(wrap, tampered);
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error().kind, SealError::Kind::kRefused);
  }
}

TEST(KeySealingTest, UnsafeStoresAreRefusedAndLeftAlone) {
  TempDir dir;
  const fs::path wrap = dir / "wrap";
  auto blob = seal_for_user(wrap, bytes_of("secret"));
  ASSERT_TRUE(blob);
  const fs::path key = wrap / kWrappingKeyFileName;

  struct Case {
    const char* name;
    void (*spoil)(const fs::path& wrap, const fs::path& key);
    void (*repair)(const fs::path& wrap, const fs::path& key);
    const char* message_part;
  };
  const Case cases[] = {
      {"file readable by group", [](const fs::path&, const fs::path& k) { ::chmod(k.c_str(), 0640); },
       [](const fs::path&, const fs::path& k) { ::chmod(k.c_str(), 0600); }, "is open to other users (mode 0640)"},
      {"folder open to others", [](const fs::path& w, const fs::path&) { ::chmod(w.c_str(), 0755); },
       [](const fs::path& w, const fs::path&) { ::chmod(w.c_str(), 0700); }, "is open to other users (mode 0755)"},
      {"file is a link",
       [](const fs::path& w, const fs::path& k) {
         fs::rename(k, w / "real");
         fs::create_symlink(w / "real", k);
       },
       [](const fs::path& w, const fs::path& k) {
         fs::remove(k);
         fs::rename(w / "real", k);
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    c.spoil(wrap, key);
    // Read after spoiling and compared after both refused calls, so a seal that rewrote the key
    // would show. In the link case both reads follow the link to the moved file.
    const std::string before = read_text(key);
    auto unsealed = unseal_for_user(wrap, *blob);
    ASSERT_FALSE(unsealed) << c.name;
    EXPECT_EQ(unsealed.error().kind, SealError::Kind::kStoreUnusable) << c.name;
    EXPECT_NE(unsealed.error().message.find(c.message_part), std::string::npos) << unsealed.error().message;
    auto sealed = seal_for_user(wrap, bytes_of("other"));
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_EQ(sealed.error().kind, SealError::Kind::kStoreUnusable) << c.name;
    EXPECT_EQ(read_text(key), before) << c.name;
    c.repair(wrap, key);
    // The old blob opens again only if the original key survived, which also shows that the next
    // case starts from a working store.
    EXPECT_TRUE(unseal_for_user(wrap, *blob)) << c.name;
  }
}

TEST(KeySealingTest, WrappingKeyOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  const fs::path wrap = dir / "wrap";
  auto blob = seal_for_user(wrap, bytes_of("secret"));
  ASSERT_TRUE(blob);
  ASSERT_EQ(::chown((wrap / kWrappingKeyFileName).c_str(), 65534, 65534), 0);
  auto unsealed = unseal_for_user(wrap, *blob);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().kind, SealError::Kind::kStoreUnusable);
  EXPECT_NE(unsealed.error().message.find("belongs to another user"), std::string::npos);
  // Hands over the folder and then takes back the key file, so the folder's owner is the one thing
  // left to object to.
  ASSERT_EQ(::chown(wrap.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((wrap / kWrappingKeyFileName).c_str(), 0, 0), 0);
  unsealed = unseal_for_user(wrap, *blob);
  ASSERT_FALSE(unsealed);
  EXPECT_NE(unsealed.error().message.find("key protection folder"), std::string::npos);
}

TEST(KeySealingTest, UnsealingNeverCreatesAWrappingKey) {
  TempDir dir;
  auto blob = seal_for_user(dir / "a", bytes_of("secret"));
  ASSERT_TRUE(blob);
  auto unsealed = unseal_for_user(dir / "b", *blob);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().kind, SealError::Kind::kRefused);
  EXPECT_FALSE(fs::exists(dir / "b"));
  // This store holds a different 32-byte key under the accepted modes 0700 and 0600, so the
  // refusal comes from the wrong key, hence kRefused and not kStoreUnusable.
  write_text(dir / "c" / std::string(kWrappingKeyFileName), std::string(32, 'w'));
  ::chmod((dir / "c").c_str(), 0700);
  ::chmod((dir / "c" / std::string(kWrappingKeyFileName)).c_str(), 0600);
  unsealed = unseal_for_user(dir / "c", *blob);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().kind, SealError::Kind::kRefused);
}

}  // namespace
}  // namespace zedevared_uzo::platform
