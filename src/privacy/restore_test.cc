/*
 * Runs apply_restore on real files in a temporary folder and checks what the live folder holds
 * afterwards. The fixture prepares a plaintext backup database and a live encrypted one with its
 * log files, and writes a new plaintext copy into the staging folder before a swap. Three tests
 * make one stage fail, through a progress callback, an obstructing folder or a pause point, and
 * expect the folder to match a snapshot taken beforehand. The other two let the swap succeed and
 * compare content fingerprints with the backup's.
 */
#include "privacy/restore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "db/database.h"
#include "db/privacy_support.h"
#include "support/test_profile.h"

namespace zedevared_uzo::privacy {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// One conversation with one message, named after `tag`.
Status seed(db::DatabaseSlot& slot, const std::string& tag) {
  // `tag` is joined into the SQL unescaped, so it must hold no single quote; "backup" gives the
  // conversation id backup and the message id backupm.
  return db::with_database(slot, [&](db::Connection& c) {
    return c.execute_batch("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('" + tag +
                           "', 't', 1, 1); INSERT INTO messages (id, conversation_id, role, content, created_at) "
                           "VALUES ('" +
                           tag + "m', '" + tag + "', 'user', 'text of " + tag + "', 1);");
  });
}

// The swap on its own: a live encrypted database whose log and shared-memory
// files are present, and a backup's database to put in its place.
class ApplyRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The production profile guard resolves under a scratch data folder.
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
    ::unsetenv("SORVI_TEST_PAUSE_AT");
    for (const char* sub : {"local", "staging", "open"}) fs::create_directories(dir_ / sub);
    {
      // The inner block ends this slot's life before source.db is read as bytes; that read takes
      // the main file alone, so rows left in a log would be missing from the backup.
      db::DatabaseSlot source(db::open_plaintext_database(dir_ / "source.db").value());
      ASSERT_TRUE(seed(source, "backup"));
      backup_fingerprint_ = db::content_fingerprints(source).value();
    }
    contents_.database = read_text(dir_ / "source.db");
    // The live files are copied from a database that is still open, so its
    // log holds the latest pages.
    db::DatabaseSlot open(db::open_encrypted_database(dir_ / "open" / "rizuzavov.db", key_).value());
    // Must come before the insert: with automatic checkpoints off, the seeded rows stay in the
    // "-wal" file, so losing that file in a rollback would lose data.
    ASSERT_TRUE(
        db::with_database(open, [](db::Connection& c) { return c.execute_batch("PRAGMA wal_autocheckpoint = 0;"); }));
    ASSERT_TRUE(seed(open, "live"));
    // SQLite normally checkpoints and deletes these log files when the last connection closes, so
    // they are copied while `open` is still alive.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::copy_file(dir_ / "open" / (std::string("rizuzavov.db") + suffix), database().string() + suffix);
    }
  }

  fs::path database() const { return dir_ / "local" / "rizuzavov.db"; }

  std::expected<void, std::string> apply(Reporter& reporter, bool force_copy = false) {
    // The staging step leaves the backup's database decrypted at this path.
    const fs::path plaintext = dir_ / "staging" / "rizuzavov.db";
    fs::remove(plaintext);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before apply_restore probes it.
    std::ofstream(plaintext, std::ios::binary) << contents_.database;
    return apply_restore(plaintext, contents_.database.size(), database(), key_, ProductionGuard::from_process(),
                         reporter, {force_copy});
  }

  // Every entry of the live folder with its bytes (a folder as "<dir>").
  std::map<std::string, std::string> live_folder() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "local")) {
      // The listing does not descend, so a folder's presence is compared but not its contents.
      files[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : read_text(entry.path());
    }
    return files;
  }

  TempDir dir_;
  db::DatabaseKey key_ = db::generate_database_key();
  BackupContents contents_;
  std::string backup_fingerprint_;
};

TEST_F(ApplyRestoreTest, SealingFailuresAfterTheMovePutTheLiveFilesBackByteForByte) {
  const auto before = live_folder();
  ASSERT_EQ(before.size(), 3u);
  struct Case {
    const char* name;
    std::function<void()> at_seal;  // runs once the live files are moved aside
    const char* error;
  };
  const std::vector<Case> cases = {
      {"destination in the way", [&] { write_text(sealed_beside_path(database()), "in the way"); },
       "restore_failed: the encrypted destination already exists and was not overwritten"},
      {"plaintext copy damaged", [&] { write_text(dir_ / "staging" / "rizuzavov.db", std::string(4096, 'x')); },
       "restore_failed: the database to encrypt is not a plaintext snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "staging" / "rizuzavov.db");
    bool moved = false;
    Reporter reporter(
        [&](std::string_view stage, uint64_t done, uint64_t) {
          // The opening "seal" report, with done at 0, comes after the moves and before the guards
          // of seal_copy. A file planted earlier at the sealed name would be removed by
          // apply_restore before it could get in the way.
          if (stage != "seal" || done != 0) return;
          moved = !fs::exists(database());
          c.at_seal();
        },
        {});
    auto applied = apply(reporter);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    // Shows that the live name was vacant at that moment; without it, a failure before the first
    // move would pass the folder comparison too.
    EXPECT_TRUE(moved);
    EXPECT_EQ(live_folder(), before);
  }
}

TEST_F(ApplyRestoreTest, CopyFailurePutsTheLiveFilesBackByteForByte) {
  // A folder at the copy's temporary name: the copy cannot create it.
  write_text(dir_ / "local" / "rizuzavov.db.restore.partial" / "x", "x");
  const auto before = live_folder();
  Reporter reporter;
  // Forcing the copy skips the rename. The sealed file already holds the name
  // rizuzavov.db.restore, so the copy's temporary name gains ".partial", which the folder
  // occupies.
  auto applied = apply(reporter, /*force_copy=*/true);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("restore_failed: ")) << applied.error();
  EXPECT_EQ(live_folder(), before);
}

TEST_F(ApplyRestoreTest, FailedFinalCheckPutsTheLiveFilesBackByteForByte) {
  const auto before = live_folder();
  ::setenv("SORVI_TEST_PAUSE_AT", "restore-swapped", 1);
  Reporter reporter({}, dir_.path());
  std::expected<void, std::string> applied;
  // The pause blocks its caller until the marker is removed, so the swap needs its own thread
  // while this one damages the file.
  std::thread swap([&] { applied = apply(reporter); });
  const fs::path marker = dir_ / "paused-restore-swapped";
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool paused = fs::exists(marker);
  // The restored file in place stops opening.
  if (paused) write_text(database(), std::string(fs::file_size(database()), '\0'));
  fs::remove(marker);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  swap.join();
  ::unsetenv("SORVI_TEST_PAUSE_AT");
  ASSERT_TRUE(paused);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "restore_failed: the restored database did not reopen");
  EXPECT_EQ(live_folder(), before);
}

TEST_F(ApplyRestoreTest, SuccessKeepsTheReplacedFilesAsTheSafetyCopy) {
  const auto before = live_folder();
  write_text(safety_copy_path(database()), "older safety copy");
  write_text(safety_copy_path(database()).string() + "-wal", "older log");
  Reporter reporter;
  ASSERT_TRUE(apply(reporter));
  // Taken before the restored database is opened below, so that opening cannot change the files
  // being compared.
  const auto after = live_folder();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = std::string("rizuzavov.db.safety-copy") + suffix;
    ASSERT_TRUE(after.contains(name)) << name;
    EXPECT_EQ(after.at(name), before.at(std::string("rizuzavov.db") + suffix)) << name;
  }
  EXPECT_FALSE(fs::exists(moved_aside_path(database())));
  EXPECT_FALSE(fs::exists(sealed_beside_path(database())));
  db::DatabaseSlot restored(db::open_encrypted_database(database(), key_).value());
  EXPECT_EQ(db::content_fingerprints(restored).value(), backup_fingerprint_);
}

TEST_F(ApplyRestoreTest, WithoutALiveDatabaseAStaleMovedAsideCopyStaysAsItIs) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database().string() + suffix);
  write_text(moved_aside_path(database()), "stale copy");
  Reporter reporter;
  // A moved-aside copy causes a refusal only when a live database exists. Here nothing is moved,
  // so the list of moves stays empty and no safety copy is made.
  ASSERT_TRUE(apply(reporter));
  EXPECT_EQ(read_text(moved_aside_path(database())), "stale copy");
  EXPECT_FALSE(fs::exists(safety_copy_path(database())));
  db::DatabaseSlot restored(db::open_encrypted_database(database(), key_).value());
  EXPECT_EQ(db::content_fingerprints(restored).value(), backup_fingerprint_);
}

}  // namespace
}  // namespace zedevared_uzo::privacy
