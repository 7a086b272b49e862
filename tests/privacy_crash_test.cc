// A backup, a restore or a deletion killed at each of its pause points, and
// the next start of the program: the database opens whole with the old or
// the new content, an existing backup target is the old file or a whole new
// backup, and no plaintext staging is left anywhere.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "db/database.h"
#include "db/key_file.h"
#include "db/privacy_support.h"
#include "privacy/backup_format.h"
#include "profile/profile.h"
#include "support/command_harness.h"
#include "support/run_program.h"
#include "support/seed_content.h"
#include "support/test_profile.h"
#include "support/tmpfs.h"

namespace zedevared_uzo {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_program;
using testing::TempDir;
using testing::write_text;

constexpr char kPass[] = "a long pass phrase";
// Large enough for the pauses that come every few MiB of bytes.
constexpr size_t kFillerBytes = 5u << 20;
constexpr char kOldTarget[] = "old backup";
const std::vector<std::string> kContentTables = {"conversations", "messages", "documents", "chunks"};

// The backup's pause points from the written sealed stream on ("backup-sealed"
// comes before the sealed file is synced).
const std::set<std::string> kSealedAndAfter = {"backup-sealed", "backup-partial", "backup-done", "copy-bytes"};

using Counts = std::map<std::string, int64_t>;

void must(const Status& done, const char* what) { ASSERT_TRUE(done) << what << ": " << to_string(done.error()); }

// A profile with content A saved in a backup, then changed to content B.
struct Golden {
  TempDir dir;
  fs::path root = dir / "profile";
  fs::path backup = dir / "a.sbak";
  std::string fingerprint_a;
  std::string fingerprint_b;
  Counts counts_b;

  void build() {
    app::CommandHarness h(commands::command_table(), root);
    db::DatabaseSlot& slot = h.state().db;
    must(testing::seed_user_content(slot, "a", 3, kFillerBytes), "seed a");
    fingerprint_a = db::content_fingerprints(slot).value();
    auto made = h.call_json("create_local_backup", {{"path", backup.string()}, {"passphrase", kPass}});
    ASSERT_EQ(made.answer.kind, app::Answered::Kind::kOk) << made.answer.value.dump();
    must(db::with_database(slot, [](db::Connection& c) { return c.execute_batch("DELETE FROM conversations;"); }),
         "change");
    must(testing::seed_user_content(slot, "b", 2, kFillerBytes), "seed b");
    fingerprint_b = db::content_fingerprints(slot).value();
    counts_b = db::table_row_counts(slot).value();
    write_text(h.paths().caches / "index.bin", "cache");
    write_text(h.paths().logs / "earlier.log", "log");
  }
};

struct Crash {
  std::string command;
  std::string pause_at;
  bool copy = false;  // the copy path: target on another volume, or the restore's switch
};

std::string describe(const Crash& c) { return c.command + " at " + c.pause_at + (c.copy ? " (copy)" : ""); }

class PrivacyCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The production profile guard resolves under a scratch data folder.
    ::setenv("XDG_DATA_HOME", (golden_.dir / "xdg").c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(golden_.build());
  }

  // One crash on a fresh copy of the golden profile, then the checks.
  void crash_and_restart(const Crash& crash) {
    SCOPED_TRACE(describe(crash));
    TempDir work;
    const fs::path root = work / "profile";
    fs::copy(golden_.root, root, fs::copy_options::recursive);
    for (const char* dir : {"home", "tmp", "xdg"}) fs::create_directories(work / dir);
    // The backup's copy path: a target on another volume.
    std::optional<testing::Tmpfs> volume;
    const bool other_volume = crash.copy && crash.command == "create_local_backup";
    if (other_volume && !volume.emplace(work / "volume", "64m").mounted()) {
      GTEST_SKIP() << "needs permission to mount tmpfs";
    }
    const fs::path target = (other_volume ? work / "volume" : work / "out") / "b.sbak";
    write_text(target, kOldTarget);

    std::map<std::string, std::string> env = {{"HOME", (work / "home").string()},
                                              {"TMPDIR", (work / "tmp").string()},
                                              {"XDG_DATA_HOME", (work / "xdg").string()},
                                              {"SORVI_TEST_PAUSE_AT", crash.pause_at}};
    if (crash.copy) env["SORVI_TEST_RESTORE_COPY"] = "1";
    const fs::path marker = root / ("paused-" + crash.pause_at);
    const auto child =
        run_program(RZ_PROFILE_COMMAND, {root.string(), crash.command, arguments(crash, target)}, env, marker, SIGKILL);
    ASSERT_EQ(child.exit_code, -1) << "finished without pausing: " << child.std_err;
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);
    if (crash.command == "create_local_backup" && kSealedAndAfter.contains(crash.pause_at)) {
      // The plaintext snapshot went as soon as the sealed stream was
      // written: before the sealed file's sync, so none of it is synced.
      const auto paths = profile::ProfilePaths::for_root(root, profile::ProfileKind::kTest);
      EXPECT_FALSE(fs::exists(paths.caches / "sorvi-snapshot.db"));
    }

    restart(root, work.path());
    check_database(crash, root);
    check_no_staging(root, work / "tmp");
    if (crash.command == "create_local_backup") check_target(target);
    if (crash.command == "restore_local_backup") restore_again(root, work.path());
  }

 private:
  std::string arguments(const Crash& crash, const fs::path& target) const {
    if (crash.command == "create_local_backup") return Json{{"path", target.string()}, {"passphrase", kPass}}.dump();
    if (crash.command == "restore_local_backup") {
      return Json{{"path", golden_.backup.string()}, {"passphrase", kPass}, {"confirmReplace", true}}.dump();
    }
    return Json{{"confirmation", "DELETE-LOCAL-DATA"}}.dump();
  }

  // The real program starts on the profile, then is stopped.
  static void restart(const fs::path& root, const fs::path& work) {
    const fs::path diagnostic = root / "logs" / "diagnostic.txt";
    fs::remove(diagnostic);
    const auto r = run_program(RZ_APP_BINARY, {"--headless"},
                               {{"SORVI_PROFILE", "test"},
                                {"SORVI_DATA_DIR", root.string()},
                                {"HOME", (work / "home").string()},
                                {"TMPDIR", (work / "tmp").string()}},
                               diagnostic);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_NE(read_text(diagnostic).find("database_encrypted=true"), std::string::npos);
  }

  void check_database(const Crash& crash, const fs::path& root) const {
    const auto paths = profile::ProfilePaths::for_root(root, profile::ProfileKind::kTest);
    auto key = db::read_database_key(paths.config / std::string(db::kKeyFileName), true, paths.config);
    ASSERT_TRUE(key) << key.error();
    auto opened = db::open_encrypted_database(paths.database, *key);
    ASSERT_TRUE(opened) << to_string(opened.error());
    EXPECT_EQ(opened->query_optional_text("PRAGMA integrity_check").value(), std::optional<std::string>("ok"));
    db::DatabaseSlot slot(std::move(*opened));
    const std::string fingerprint = db::content_fingerprints(slot).value();
    if (crash.command == "restore_local_backup") {
      EXPECT_TRUE(fingerprint == golden_.fingerprint_a || fingerprint == golden_.fingerprint_b);
      return;
    }
    if (crash.command == "create_local_backup" || fingerprint == golden_.fingerprint_b) {
      EXPECT_EQ(fingerprint, golden_.fingerprint_b);
      return;
    }
    // A deletion is all or nothing: every content table empty, the rest kept.
    Counts counts = db::table_row_counts(slot).value();
    for (const std::string& table : kContentTables) EXPECT_EQ(counts[table], 0) << table;
    EXPECT_EQ(counts["assistants"], golden_.counts_b.at("assistants"));
  }

  // Whatever the stopped restore left, the next restore is not blocked by it
  // and brings back content A.
  void restore_again(const fs::path& root, const fs::path& work) const {
    const auto r =
        run_program(RZ_PROFILE_COMMAND,
                    {root.string(), "restore_local_backup",
                     Json{{"path", golden_.backup.string()}, {"passphrase", kPass}, {"confirmReplace", true}}.dump()},
                    {{"HOME", (work / "home").string()},
                     {"TMPDIR", (work / "tmp").string()},
                     {"XDG_DATA_HOME", (work / "xdg").string()}},
                    std::nullopt, 15, true);
    ASSERT_EQ(r.exit_code, 0) << r.std_err;
    const auto paths = profile::ProfilePaths::for_root(root, profile::ProfileKind::kTest);
    EXPECT_FALSE(fs::exists(moved_aside(paths.database)));
    auto key = db::read_database_key(paths.config / std::string(db::kKeyFileName), true, paths.config);
    ASSERT_TRUE(key) << key.error();
    db::DatabaseSlot slot(db::open_encrypted_database(paths.database, *key).value());
    EXPECT_EQ(db::content_fingerprints(slot).value(), golden_.fingerprint_a);
  }

  static fs::path moved_aside(const fs::path& database) { return fs::path(database.string() + ".before-restore"); }

  // No plaintext copy of the conversations is left where staging happens.
  static void check_no_staging(const fs::path& root, const fs::path& temp) {
    const auto paths = profile::ProfilePaths::for_root(root, profile::ProfileKind::kTest);
    for (const auto& entry : fs::directory_iterator(paths.caches)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("sorvi-")) << entry.path();
    }
    for (const char* name :
         {"rizuzavov.db.restore", "rizuzavov.db.restore.partial", "sorvi-snapshot.db", "sorvi-backup.partial"}) {
      EXPECT_FALSE(fs::exists(paths.data / name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(temp));
  }

  // The old file, or a whole backup of content B.
  void check_target(const fs::path& target) const {
    const std::string bytes = read_text(target);
    if (bytes == kOldTarget) return;
    auto back = privacy::read_backup_file(target, kPass);
    ASSERT_TRUE(back) << back.error();
    const fs::path plain = target.parent_path() / "read-back.db";
    write_text(plain, back->database);
    db::DatabaseSlot copy(db::open_plaintext_database(plain).value());
    EXPECT_EQ(db::content_fingerprints(copy).value(), golden_.fingerprint_b);
  }

  Golden golden_;
};

TEST_F(PrivacyCrashTest, BackupKilledAtEveryPausePoint) {
  for (const char* at : {"backup-staging", "backup-snapshot", "backup-counted", "encrypt-bytes", "backup-sealed",
                         "backup-partial", "backup-done"}) {
    crash_and_restart({"create_local_backup", at});
  }
  for (const char* at : {"copy-bytes", "backup-done"}) crash_and_restart({"create_local_backup", at, true});
}

TEST_F(PrivacyCrashTest, RestoreKilledAtEveryPausePoint) {
  for (const char* at : {"restore-detached", "restore-staged", "restore-plaintext-written", "restore-checked",
                         "restore-moved-aside", "restore-sealed", "restore-swapped", "restore-done"}) {
    crash_and_restart({"restore_local_backup", at});
  }
  for (const char* at : {"restore-moved-aside", "restore-sealed", "copy-bytes", "restore-swapped"}) {
    crash_and_restart({"restore_local_backup", at, true});
  }
}

TEST_F(PrivacyCrashTest, DeletionKilledAtEveryPausePoint) {
  for (const char* at : {"delete-rows", "delete-caches", "delete-logs"}) {
    crash_and_restart({"delete_local_user_data", at});
  }
}

}  // namespace
}  // namespace zedevared_uzo
