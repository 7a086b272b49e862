#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/run_program.h"
#include "support/test_profile.h"

namespace zedevared_uzo {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_program;
using testing::TempDir;
using testing::write_text;

constexpr const char* kIdentifier = "vod.ezovodado.zuz";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The production profile lives in the user's data folder, so a start must
// keep every folder and file of it private to the user, whatever umask the
// program was started with.
TEST(ProductionProfileTest, EveryFolderAndFileIsPrivateAndTheWrappingKeyLiesOutside) {
  TempDir bin;
  TempDir home;
  const fs::path copy = bin / "rizuzavov";  // no engine beside it
  fs::copy_file(RZ_APP_BINARY, copy);
  const fs::path share = home / "share";
  const fs::path config = home / "config";
  const fs::path root = share / kIdentifier;
  const auto r = run_program(
      copy.string(), {"--headless"},
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", share.string()}, {"XDG_CONFIG_HOME", config.string()}},
      root / "logs" / "diagnostic.txt");
  EXPECT_EQ(r.exit_code, 0) << r.std_err;

  for (const char* name : {"logs/sorvi.log", "logs/rizuzavov.log", "logs/diagnostic.txt", "rizuzavov.db",
                           "rizuzavov.db-wal", "rizuzavov.db-shm", "config/db-key.dpapi", "models"}) {
    EXPECT_TRUE(fs::exists(root / name)) << name;
  }
  EXPECT_EQ(mode_of(root), 0700u);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const mode_t expected = entry.is_directory() ? 0700 : 0600;
    EXPECT_EQ(mode_of(entry.path()), expected) << entry.path();
    if (!entry.is_directory()) ++files;
  }
  EXPECT_GE(files, 4u);

  // The key that wraps the database key is in the configuration folder, not
  // in the profile beside what it protects.
  const fs::path wrapping_dir = config / kIdentifier;
  ASSERT_TRUE(fs::is_directory(wrapping_dir));
  EXPECT_EQ(mode_of(wrapping_dir), 0700u);
  size_t wrapping_files = 0;
  for (const auto& entry : fs::directory_iterator(wrapping_dir)) {
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    EXPECT_FALSE(fs::exists(root / entry.path().filename())) << entry.path();
    EXPECT_FALSE(fs::exists(root / "config" / entry.path().filename())) << entry.path();
    ++wrapping_files;
  }
  EXPECT_EQ(wrapping_files, 1u);
}

// An interrupted backup or restore of the production profile leaves its
// staging folder, with every conversation in plaintext, in the temporary
// folder; the next start zeroes and removes ours and nothing else there.
TEST(ProductionProfileTest, StartClearsPlantedStagingInTheTemporaryFolder) {
  TempDir bin;
  TempDir home;
  const fs::path copy = bin / "rizuzavov";
  fs::copy_file(RZ_APP_BINARY, copy);
  const fs::path temp = home / "tmp";
  const fs::path backup_staging = temp / "sorvi-backup-1700000000000-0badc0de";
  const fs::path restore_staging = temp / "sorvi-restore-1700000000001-0000abcd";
  write_text(backup_staging / "sorvi-snapshot.db", "every conversation");
  write_text(restore_staging / "nested" / "rizuzavov.db", "every conversation");
  // A descriptor kept open on the planted snapshot shows what was written
  // into it before its removal.
  const int witness = ::open((backup_staging / "sorvi-snapshot.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(witness, 0);
  const fs::path sentinel = home / "sentinel";
  write_text(sentinel / "keep.txt", "keep");
  fs::create_directory_symlink(sentinel, temp / "sorvi-restore-1700000000002-00000001");
  write_text(temp / "someone-else" / "file", "kept");

  const fs::path root = home / "share" / kIdentifier;
  const auto r = run_program(copy.string(), {"--headless"},
                             {{"HOME", home.path().string()},
                              {"XDG_DATA_HOME", (home / "share").string()},
                              {"XDG_CONFIG_HOME", (home / "config").string()},
                              {"TMPDIR", temp.string()}},
                             root / "logs" / "diagnostic.txt");
  EXPECT_EQ(r.exit_code, 0) << r.std_err;

  EXPECT_FALSE(fs::exists(backup_staging));
  EXPECT_FALSE(fs::exists(restore_staging));
  std::string seen(32, 'x');
  const ssize_t n = ::pread(witness, seen.data(), seen.size(), 0);
  ::close(witness);
  EXPECT_EQ(seen.substr(0, static_cast<size_t>(std::max<ssize_t>(n, 0))), std::string(18, '\0'));
  EXPECT_TRUE(fs::is_symlink(temp / "sorvi-restore-1700000000002-00000001"));
  EXPECT_EQ(read_text(sentinel / "keep.txt"), "keep");
  EXPECT_EQ(read_text(temp / "someone-else" / "file"), "kept");
}

}  // namespace
}  // namespace zedevared_uzo
