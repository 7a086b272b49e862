/*
 * Runs the privacy commands through a command harness against real files: encrypted and plaintext
 * profiles, backup files, mounted volumes and log files. Most cases seed content, note the
 * database's fingerprint, issue a command, and compare the fingerprint, the row counts and the
 * files left behind. Damaged backups are made by decrypting a good one, changing its database with
 * SQL and encoding it again. Cases about timing run a command on a second thread, stop it at a
 * named pause point through an environment variable, and let it go on by removing a marker file.
 * Environment variables are shared by the whole process, so the fixture resets them before each
 * case.
 */
#include "commands/privacy_commands.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "commands/command_table.h"
#include "commands/conversation_commands.h"
#include "core/log.h"
#include "db/documents.h"
#include "db/key_file.h"
#include "db/privacy_support.h"
#include "db/schema.h"
#include "db/settings.h"
#include "platform/fs.h"
#include "privacy/backup_format.h"
#include "privacy/privacy_status.h"
#include "support/command_harness.h"
#include "support/seed_content.h"
#include "support/test_profile.h"
#include "support/tmpfs.h"

namespace zedevared_uzo::commands {
namespace {

namespace fs = std::filesystem;
using app::Answered;
using app::CommandHarness;
using testing::read_text;
using testing::TempDir;
using testing::Tmpfs;
using testing::write_text;

// The tests also try this phrase with a space added, which must count as a different one.
constexpr char kPass[] = "a long pass phrase";

// The probe runs as a task of its own, so it does not queue behind a paused command on the worker
// that serves the at-once commands.
std::vector<app::CommandSpec> table_with_probe() {
  auto table = command_table();
  // A spawned command that reads the database, as replies and downloads do.
  table.push_back({"probe_db", app::RunMode::kTask, app::command(parse_list_conversations, list_conversations)});
  return table;
}

// Uses lstat, so a symbolic link is judged by itself and not by its target. The mask keeps the
// nine permission bits; a path that cannot be read gives 0, which matches none of the modes
// expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Puts a plaintext database where the profile's database goes, so the
// profile opens unencrypted.
void plant_plaintext_database(const fs::path& root) {
  // Must run before the harness opens the profile, which is why it is passed to the harness
  // constructor and not called from a test body.
  const fs::path database = profile::ProfilePaths::for_root(root, profile::ProfileKind::kTest).database;
  ASSERT_TRUE(db::open_plaintext_database(database));
}

// Owns a scratch folder and a harness with an open profile, and wraps calls so that a test states
// just the expected answer or error code. The harness is built in the constructor, before SetUp
// changes the environment; the commands read the variables later, when they run.
class PrivacyCommandsTest : public ::testing::Test {
 protected:
  PrivacyCommandsTest() : h_(table_with_probe()) {}
  explicit PrivacyCommandsTest(const std::function<void(const fs::path&)>& prepare) : h_(table_with_probe(), prepare) {}

  void SetUp() override {
    // The production profile guard resolves under a scratch data folder.
    ::setenv("XDG_DATA_HOME", (scratch_ / "xdg").c_str(), 1);
    ::unsetenv("SORVI_TEST_PAUSE_AT");
    ::unsetenv("SORVI_TEST_RESTORE_COPY");
  }

  CommandHarness::Result call(const std::string& name, const Json& args) { return h_.call_json(name, args); }
  // Reports an unexpected error but still returns the answer, so the test goes on with the error's
  // JSON as its value.
  Json ok(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_EQ(r.answer.kind, Answered::Kind::kOk) << name << " -> " << r.answer.value.dump();
    return r.answer.value;
  }
  // An error object without a code gives an empty string, which equals none of the expected codes.
  std::string error_code(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_EQ(r.answer.kind, Answered::Kind::kError) << name << " -> " << r.answer.value.dump();
    return r.answer.value.value("code", "");
  }

  // Goes through the same database slot as the commands, so the change is made on the live
  // connection and is visible to the next command.
  void exec(const std::string& sql) {
    auto done = db::with_database(h_.state().db, [&](db::Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(done) << sql << ": " << to_string(done.error());
  }

  // For a given n this stores n conversations with two messages each, and one document of two
  // chunks whatever n is: n = 3 gives 3 conversations, 6 messages, 1 document and 2 chunks.
  void seed(const std::string& tag, int n) {
    auto seeded = testing::seed_user_content(h_.state().db, tag, n);
    ASSERT_TRUE(seeded) << to_string(seeded.error());
  }

  // A failed query gives -1, which no count can equal.
  int64_t query_count(const std::string& sql) {
    return db::with_database(h_.state().db, [&](db::Connection& c) { return c.query_int64(sql); }).value_or(-1);
  }

  std::string fingerprint() { return db::content_fingerprints(h_.state().db).value_or("unreadable"); }
  // Indexing the returned map with a table it lacks gives 0, whereas at() throws.
  std::map<std::string, int64_t> counts() {
    return db::table_row_counts(h_.state().db).value_or(std::map<std::string, int64_t>{});
  }
  fs::path key_file() { return h_.paths().config / "db-key.dpapi"; }
  Json backup_args(const fs::path& target, const std::string& pass = kPass) {
    return Json{{"path", target.string()}, {"passphrase", pass}};
  }
  Json restore_args(const fs::path& file, const std::string& pass = kPass, bool confirm = true) {
    return Json{{"path", file.string()}, {"passphrase", pass}, {"confirmReplace", confirm}};
  }
  // The caches folder holds no plaintext staging.
  void expect_no_staging() {
    // Looks at names directly in the caches folder and ignores those without the staging prefix,
    // so other cache files a test has put there do not matter.
    for (const auto& entry : fs::directory_iterator(h_.paths().caches)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("sorvi-")) << name;
    }
  }

  // Declared before the harness and so destroyed after it: the profile is closed before the
  // scratch folder goes away.
  TempDir scratch_;
  CommandHarness h_;
};

// The same fixture over a profile whose database already exists unencrypted, so the harness opens
// it without a key file.
class PlaintextProfileTest : public PrivacyCommandsTest {
 protected:
  PlaintextProfileTest() : PrivacyCommandsTest(plant_plaintext_database) {}
};

// Checks a backup from the outside: the file is decoded without the command, its manifest is
// compared with the seeded counts, and its database is opened as a file of its own.
TEST_F(PrivacyCommandsTest, BackupOfSeededProfileReadsBackWithCountsAndFingerprint) {
  seed("a", 3);
  const fs::path target = scratch_ / "new" / "sub" / "b.sbak";  // parents created
  // The channel argument makes the harness collect progress events; the calls further down leave
  // it out, which must work as well.
  auto r = call("create_local_backup",
                {{"path", target.string()}, {"passphrase", kPass}, {"onEvent", Json{{"__channel__", 1}}}});
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  ASSERT_FALSE(r.events.empty());
  for (const Json& e : r.events) EXPECT_EQ(e["type"], "progress");
  // The backup must be readable and writable by its owner alone, whatever the umask of the process
  // is.
  EXPECT_EQ(mode_of(target), 0600u);
  expect_no_staging();

  auto back = privacy::read_backup_file(target, kPass);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->manifest.conversations, 3);
  EXPECT_EQ(back->manifest.messages, 6);
  EXPECT_EQ(back->manifest.documents, 1);
  EXPECT_EQ(back->manifest.chunks, 2);
  EXPECT_EQ(back->manifest.schema_version, static_cast<uint32_t>(db::kSchemaVersion));
  // The manifest is only a claim about the content. Writing the decoded bytes to a file and
  // opening them shows that the database inside is whole and holds the same content as the live
  // one.
  const fs::path plain = scratch_ / "plain.db";
  write_text(plain, back->database);
  db::DatabaseSlot copy(db::open_plaintext_database(plain).value());
  EXPECT_EQ(db::content_fingerprints(copy).value(), fingerprint());

  const Json status = ok("get_privacy_status", Json::object());
  // The command's answer and the recorded setting must be the same value, since the caller may
  // show either.
  EXPECT_EQ(status["lastBackupAt"], r.answer.value);
  // Same database, same passphrase: new salt and nonce.
  ok("create_local_backup", backup_args(scratch_ / "second.sbak"));
  EXPECT_NE(read_text(target).substr(23, 28), read_text(scratch_ / "second.sbak").substr(23, 28));
}

// Follows a plaintext profile through backup, a failed backup and a restore. The order matters,
// because the restore at the end encrypts the profile and the leftover case needs it still in the
// clear.
TEST_F(PlaintextProfileTest, BackupRestoreAndALeftoverSnapshot) {
  ASSERT_FALSE(h_.state().database_encrypted);
  seed("p", 2);
  const std::string seeded = fingerprint();
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  auto back = privacy::read_backup_file(scratch_ / "b.sbak", kPass);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->manifest.conversations, 2);
  EXPECT_EQ(back->manifest.messages, 4);
  EXPECT_EQ(back->manifest.chunks, 2);
  const fs::path plain = scratch_ / "plain.db";
  write_text(plain, back->database);
  db::DatabaseSlot copy(db::open_plaintext_database(plain).value());
  EXPECT_EQ(db::content_fingerprints(copy).value(), seeded);
  expect_no_staging();

  // A leftover snapshot makes one backup fail; its clean-up clears the way.
  write_text(h_.paths().caches / "sorvi-snapshot.db", "stale plaintext");
  // The failing call removes the stale file itself, which is why the same call succeeds two steps
  // later. No target file may appear from the failed attempt.
  EXPECT_EQ(error_code("create_local_backup", backup_args(scratch_ / "c.sbak")), "backup_failed");
  expect_no_staging();
  EXPECT_FALSE(fs::exists(scratch_ / "c.sbak"));
  ok("create_local_backup", backup_args(scratch_ / "c.sbak"));

  // Restoring into the plaintext profile gives it a key and encrypts it.
  exec("DELETE FROM conversations;");
  ok("restore_local_backup", restore_args(scratch_ / "b.sbak"));
  // The flag in the shared state must follow the file, since later commands choose their way of
  // opening and copying by it.
  EXPECT_TRUE(h_.state().database_encrypted);
  EXPECT_EQ(fingerprint(), seeded);
  // Opens the file afresh with the key read back from disk. The open connection alone would not
  // show that the stored key and the encrypted file belong together.
  EXPECT_TRUE(db::open_encrypted_database(h_.paths().database,
                                          db::read_database_key(key_file(), true, h_.paths().config).value()));
}

TEST_F(PrivacyCommandsTest, BackupRefusals) {
  // Two spaces count as no passphrase, so a phrase of blanks is refused before a file is written.
  auto blank = call("create_local_backup", backup_args(scratch_ / "x.sbak", "  "));
  EXPECT_EQ(blank.answer.value["code"], "password_required");
  EXPECT_EQ(blank.answer.value["message"], "password_required: password required");
  const fs::path production = scratch_ / "xdg" / "vod.ezovodado.zuz";
  // Tries the production folder itself and a path two levels below it. Neither exists, so the
  // refusal has to work from the path alone, and the check further down makes sure that it created
  // nothing.
  for (const fs::path& target : {production, production / "later" / "x.sbak"}) {
    EXPECT_EQ(error_code("create_local_backup", backup_args(target)), "backup_inside_profile") << target;
  }
  EXPECT_FALSE(fs::exists(scratch_ / "x.sbak"));
  EXPECT_FALSE(fs::exists(production));
  // A relative target would land in whatever folder the program runs in.
  const fs::path working = fs::current_path();
  // A file written by mistake would land in the scratch folder, where its absence can be checked.
  // The old working folder is put back before the expectations, because the scratch folder is
  // removed at the end.
  fs::current_path(scratch_.path());
  auto relative = call("create_local_backup", backup_args("relative.sbak"));
  fs::current_path(working);
  EXPECT_EQ(relative.answer.value["code"], "backup_failed");
  EXPECT_EQ(relative.answer.value["message"],
            "backup_failed: the backup target must be an absolute path, so nothing was written: relative.sbak");
  EXPECT_FALSE(fs::exists(scratch_ / "relative.sbak"));
  // A refused backup must not count as one: the setting is still unset after all the refusals
  // above.
  EXPECT_EQ(db::get_setting_or_default(h_.state().db, "lastBackupAt"), "");
  expect_no_staging();
}

// Offers a series of targets that must be refused, then one that looks similar and must be
// accepted. After the refusals each object is checked to be of the same kind as before.
TEST_F(PrivacyCommandsTest, BackupReplacesOnlyAPlainFileThatIsNoneOfTheProfilesOwn) {
  seed("t", 1);
  const std::string before = fingerprint();
  const fs::path out = scratch_ / "out";
  fs::create_directories(out / "folder");
  write_text(out / "linked.txt", "kept");
  fs::create_symlink(out / "linked.txt", out / "link.sbak");
  // Opening a pipe for writing waits until a reader comes, so a target has to be judged by its
  // type before it is opened; otherwise this case would hang.
  ASSERT_EQ(::mkfifo((out / "pipe.sbak").c_str(), 0600), 0);
  // The live database under another name in the test's folder, and reached
  // through a linked folder: the same file by device and inode.
  fs::create_hard_link(h_.paths().database, out / "other-name.sbak");
  fs::create_directory_symlink(h_.paths().database.parent_path(), out / "profile-link");
  // Making a device node needs privileges. Where that fails, the case is left out and the others
  // still run.
  const bool device = ::mknod((out / "null.sbak").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  std::vector<fs::path> refused = {out / "folder",
                                   out / "link.sbak",
                                   out / "pipe.sbak",
                                   out / "other-name.sbak",
                                   h_.paths().database,
                                   out / "profile-link" / h_.paths().database.filename(),
                                   h_.paths().config / "db-key.dpapi"};
  if (device) refused.push_back(out / "null.sbak");
  for (const fs::path& target : refused) {
    auto r = call("create_local_backup", backup_args(target));
    ASSERT_EQ(r.answer.kind, Answered::Kind::kError) << target;
    EXPECT_EQ(r.answer.value["code"], "backup_failed") << target;
    // The code backup_failed covers many causes; this part of the message shows that the refusal
    // came from the check of the target.
    EXPECT_NE(r.answer.value["message"].get<std::string>().find("left untouched"), std::string::npos)
        << r.answer.value.dump();
  }
  EXPECT_TRUE(fs::is_directory(out / "folder"));
  EXPECT_TRUE(fs::is_symlink(out / "link.sbak"));
  EXPECT_EQ(read_text(out / "linked.txt"), "kept");
  EXPECT_TRUE(fs::is_fifo(out / "pipe.sbak"));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(out / "null.sbak"));
  }
  // Compares device and inode. Had the backup been renamed over the second name, both names would
  // still exist but would no longer be one file.
  EXPECT_TRUE(fs::equivalent(out / "other-name.sbak", h_.paths().database));
  EXPECT_EQ(fingerprint(), before);
  EXPECT_TRUE(fs::exists(key_file()));
  expect_no_staging();

  // A plain file of the profile database's name outside the profile is
  // replaced: names do not decide, files do.
  write_text(out / h_.paths().database.filename(), "an old file");
  ok("create_local_backup", backup_args(out / h_.paths().database.filename()));
  EXPECT_TRUE(privacy::read_backup_file(out / h_.paths().database.filename(), kPass));
}

// The same leftover that makes the first backup of a plaintext profile fail is no obstacle in an
// encrypted one: the first call already succeeds.
TEST_F(PrivacyCommandsTest, LeftoverSnapshotOfEncryptedProfileIsReplaced) {
  write_text(h_.paths().caches / "sorvi-snapshot.db", "stale plaintext");
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  expect_no_staging();
}

TEST_F(PrivacyCommandsTest, StagingPathWithQuoteAndBackslashStillSnapshots) {
  seed("q", 1);
  // The folder does not exist yet, so the backup has to create it. A quote would end an SQL string
  // literal early if the path were put into one without escaping.
  h_.state().caches_dir = h_.paths().caches / "it's a \\ folder";
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  auto back = privacy::read_backup_file(scratch_ / "b.sbak", kPass);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->manifest.messages, 2);
  // The folder was made for the snapshot and stays, with nothing left inside.
  EXPECT_TRUE(fs::is_empty(h_.state().caches_dir));
}

// A rename cannot cross file systems, so a target on another volume has to be written there by
// copying. The volume of 8 KiB holds two pages of 4096 bytes, too little for a backup of the
// seeded database.
TEST_F(PrivacyCommandsTest, BackupOntoAnotherVolumeCopiesAndWithoutRoomKeepsTheTarget) {
  seed("v", 2);
  Tmpfs roomy(scratch_ / "roomy", "4m");
  Tmpfs tiny(scratch_ / "tiny", "8k");
  if (!roomy.mounted() || !tiny.mounted()) GTEST_SKIP() << "needs permission to mount tmpfs";
  write_text(scratch_ / "roomy" / "b.sbak", "old backup");
  ok("create_local_backup", backup_args(scratch_ / "roomy" / "b.sbak"));
  EXPECT_TRUE(privacy::read_backup_file(scratch_ / "roomy" / "b.sbak", kPass));
  // One entry means that the target is there and no partly written file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_ / "roomy"), fs::directory_iterator()), 1);

  write_text(scratch_ / "tiny" / "b.sbak", "old backup");
  EXPECT_EQ(error_code("create_local_backup", backup_args(scratch_ / "tiny" / "b.sbak")), "backup_failed");
  // The old backup is still whole, so the room has to run out on some other file before the target
  // is replaced.
  EXPECT_EQ(read_text(scratch_ / "tiny" / "b.sbak"), "old backup");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_ / "tiny"), fs::directory_iterator()), 1);
  expect_no_staging();
}

// The content fingerprint of a database file copied out of the profile, so
// that opening it changes nothing there.
std::string fingerprint_of_copy(const fs::path& file, const fs::path& scratch, const db::DatabaseKey& key) {
  const fs::path copy = scratch / "copy.db";
  // copy_file refuses an existing destination, and this helper is called several times with the
  // same scratch folder.
  fs::remove(copy);
  fs::copy_file(file, copy);
  auto opened = db::open_encrypted_database(copy, key);
  if (!opened) return "unreadable";
  db::DatabaseSlot slot(std::move(*opened));
  return db::content_fingerprints(slot).value_or("unreadable");
}

// True when every byte the descriptor reads is zero.
bool reads_only_zeros(int fd) {
  std::array<char, 4096> block{};
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, block.data(), block.size(), at)) > 0; at += n) {
    if (std::any_of(block.begin(), block.begin() + n, [](char b) { return b != 0; })) return false;
  }
  return at > 0;
}

// Follows the three database generations by fingerprint: the one in the backup, the one each
// restore replaces, and what the deletion leaves. It checks that at most one replaced database is
// kept at a time.
TEST_F(PrivacyCommandsTest, TwoRestoresInARowThenADeletionLeaveOnlyTheLiveDatabase) {
  seed("old", 2);
  const std::string backed_up = fingerprint();
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  exec("DELETE FROM conversations;");
  seed("new", 1);
  const std::string replaced = fingerprint();
  const std::string key_before = read_text(key_file());
  auto r = call("restore_local_backup", {{"path", (scratch_ / "b.sbak").string()},
                                         {"passphrase", kPass},
                                         {"confirmReplace", true},
                                         {"onEvent", Json{{"__channel__", 1}}}});
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  EXPECT_FALSE(r.events.empty());
  EXPECT_EQ(fingerprint(), backed_up);
  EXPECT_EQ(counts()["conversations"], 2);
  // An encrypted profile keeps its key through a restore; the content of the backup is encrypted
  // again with the key already there.
  EXPECT_EQ(read_text(key_file()), key_before);
  const fs::path data = h_.paths().data;
  const auto key = db::read_database_key(key_file(), true, h_.paths().config).value();
  // The replaced database is the safety copy, not an interrupted restore.
  EXPECT_FALSE(fs::exists(data / "rizuzavov.db.before-restore"));
  // The safety copy opens with the same profile key and holds the content that was live just
  // before the restore.
  EXPECT_EQ(fingerprint_of_copy(data / "rizuzavov.db.safety-copy", scratch_.path(), key), replaced);
  EXPECT_FALSE(fs::exists(data / "rizuzavov.db.restore"));
  expect_no_staging();
  // The database opens with the profile's key at the next start as well.
  EXPECT_TRUE(db::open_encrypted_database(h_.paths().database, key));

  // The next restore zeroes the older safety copy and keeps the database it
  // replaces in its place; this one takes the copy path of the swap.
  const int older = ::open((data / "rizuzavov.db.safety-copy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(older, 0);
  exec("DELETE FROM conversations;");
  const std::string emptied = fingerprint();
  ::setenv("SORVI_TEST_RESTORE_COPY", "1", 1);
  // The variable is read when the command builds its request, so setting it just before the call
  // is enough. It stays set until the next SetUp clears it.
  ok("restore_local_backup", restore_args(scratch_ / "b.sbak"));
  EXPECT_TRUE(reads_only_zeros(older));
  ::close(older);
  EXPECT_EQ(fingerprint(), backed_up);
  EXPECT_EQ(fingerprint_of_copy(data / "rizuzavov.db.safety-copy", scratch_.path(), key), emptied);
  EXPECT_FALSE(fs::exists(data / "rizuzavov.db.before-restore"));
  EXPECT_FALSE(fs::exists(data / "rizuzavov.db.restore"));
  EXPECT_FALSE(fs::exists(data / "rizuzavov.db.restore.partial"));

  // The deletion takes the safety copy with it.
  const int kept = ::open((data / "rizuzavov.db.safety-copy").c_str(), O_RDONLY | O_CLOEXEC);
  // Opened in advance for the same reason as the older copy: after the deletion the name is gone
  // and the content can only be checked through the descriptor.
  ASSERT_GE(kept, 0);
  ok("delete_local_user_data", Json{{"confirmation", std::string(privacy::kDeleteConfirmationPhrase)}});
  EXPECT_TRUE(reads_only_zeros(kept));
  ::close(kept);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("rizuzavov.db")) left.insert(entry.path().filename().string());
  }
  // The log and its index may or may not exist, so the names found must be a subset of these
  // three. Both sets are sorted, as std::includes requires.
  const std::set<std::string> live = {"rizuzavov.db", "rizuzavov.db-wal", "rizuzavov.db-shm"};
  EXPECT_TRUE(std::includes(live.begin(), live.end(), left.begin(), left.end())) << ::testing::PrintToString(left);
  // Deleted rows can live on in the write-ahead log, so the log must be either gone or empty.
  EXPECT_EQ(fs::exists(data / "rizuzavov.db-wal") ? fs::file_size(data / "rizuzavov.db-wal") : 0u, 0u);
  EXPECT_EQ(counts()["conversations"], 0);
}

// Covers both directions of the rule that the later time wins, whether it comes from the replaced
// database or from the restored one.
TEST_F(PrivacyCommandsTest, RestoreKeepsTheLaterLastBackupAt) {
  seed("t", 1);
  ok("create_local_backup", backup_args(scratch_ / "first.sbak"));
  const Json first = ok("get_privacy_status", Json::object())["lastBackupAt"];
  ASSERT_TRUE(first.is_string());
  // The first backup's database predates its own lastBackupAt.
  ok("restore_local_backup", restore_args(scratch_ / "first.sbak"));
  // The restored database has no time of its own here, so the value must have been carried over
  // from the database it replaced.
  EXPECT_EQ(ok("get_privacy_status", Json::object())["lastBackupAt"], first);

  // A restored value later than the replaced one stays.
  ok("create_local_backup", backup_args(scratch_ / "second.sbak"));
  // The second backup holds the time of the first, because its own was recorded after the
  // snapshot. With the live value set to 1, the restored time is the later one and must be kept.
  exec("UPDATE settings SET value = '1' WHERE key = 'lastBackupAt';");
  ok("restore_local_backup", restore_args(scratch_ / "second.sbak"));
  EXPECT_EQ(ok("get_privacy_status", Json::object())["lastBackupAt"], first);
}

// A backup file whose database is a changed copy of this profile's.
std::string backup_with_changed_database(const fs::path& work, const fs::path& good,
                                         const std::function<void(db::Connection&)>& change) {
  auto contents = privacy::read_backup_file(good, kPass).value();
  const fs::path plain = work / "changed.db";
  fs::remove(plain);
  write_text(plain, contents.database);
  {
    // The connection lives in this inner block so that it is closed before the file is read;
    // changes still held in a log file beside the database would otherwise be missing from the
    // backup.
    auto c = db::open_plaintext_database(plain).value();
    change(c);
  }
  return privacy::encode_backup(contents.manifest, read_text(plain), kPass, {8, 1, 1}).value();
}

// Builds one backup for each kind of damage from a single good file, then restores them in turn
// into the same profile. Each must fail with its own code and leave the database, the key file and
// the folders as they were.
TEST_F(PrivacyCommandsTest, FailedRestoresLeaveEverythingAsItWas) {
  seed("keep", 2);
  const fs::path good = scratch_ / "good.sbak";
  ok("create_local_backup", backup_args(good));
  const std::string file = read_text(good);
  auto variant = [&](const std::string& name, const std::string& bytes) {
    write_text(scratch_ / name, bytes);
    return scratch_ / name;
  };
  std::string tampered = file;
  // Flips a single bit 20 bytes before the end. The file keeps its length, so the damage shows
  // only on decryption, where it cannot be told from a wrong passphrase: the expected code is
  // invalid_password.
  tampered[tampered.size() - 20] ^= 0x40;
  std::string format2 = file;
  format2[9] = 2;
  // Correctly encrypted, so the passphrase is accepted, but the content is 64 letters and no
  // database. The failure has to come from the check of the decrypted bytes.
  const std::string not_sqlite = privacy::encode_backup({}, std::string(64, 'x'), kPass, {8, 1, 1}).value();
  // If such a trigger were let in, the next insert into settings would delete the messages.
  const std::string with_trigger = backup_with_changed_database(scratch_.path(), good, [](db::Connection& c) {
    ASSERT_TRUE(c.execute_batch("CREATE TRIGGER planted AFTER INSERT ON settings BEGIN DELETE FROM messages; END;"));
  });
  const std::string with_view = backup_with_changed_database(scratch_.path(), good, [](db::Connection& c) {
    ASSERT_TRUE(c.execute_batch("CREATE VIEW planted AS SELECT 1;"));
  });
  // Tables and indexes under our names whose definitions differ from ours.
  auto changed = [&](const std::string& sql) {
    return backup_with_changed_database(scratch_.path(), good,
                                        [&](db::Connection& c) { ASSERT_TRUE(c.execute_batch(sql)); });
  };
  // Edits the stored table definition as text, which no ALTER TABLE could do here. In an SQL
  // literal a quote is written twice, so the text looked for ends in DEFAULT '' and the
  // replacement adds CHECK (title <> '') after it. The name and the columns stay the same; just
  // the definition differs.
  const std::string with_check = changed(
      "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'title TEXT NOT NULL DEFAULT ''''', "
      "'title TEXT NOT NULL DEFAULT '''' CHECK (title <> '''')') WHERE name = 'conversations';");
  const std::string without_column = changed("ALTER TABLE messages DROP COLUMN web_query;");
  // The index has the expected name and table but is built over an expression, so a comparison by
  // name alone would accept it.
  const std::string expression_index = changed(
      "DROP INDEX idx_messages_conv; CREATE INDEX idx_messages_conv ON messages(lower(conversation_id), created_at);");
  // The name and the column are the expected ones; the WHERE clause leaves out conversations with
  // an empty title.
  const std::string partial_index = changed(
      "DROP INDEX idx_conversations_updated; "
      "CREATE INDEX idx_conversations_updated ON conversations(updated_at DESC) WHERE title <> '';");
  // One version above the current schema. The file is intact but newer than this program, so the
  // expected code is unsupported_backup and not corrupt_backup.
  const std::string newer = backup_with_changed_database(
      scratch_.path(), good, [](db::Connection& c) {
        ASSERT_TRUE(c.execute_batch("PRAGMA user_version = " + std::to_string(db::kSchemaVersion + 1) + ";"));
      });
  // Our schema exactly, with values the row readers refuse: SQLite keeps any
  // storage class in any column.
  const std::string text_in_integer =
      changed("UPDATE conversations SET updated_at = 'soon' WHERE rowid = (SELECT min(rowid) FROM conversations);");
  const std::string text_in_real = changed("UPDATE assistants SET temperature = 'hot' WHERE id = 'sorvi';");
  // A blob is not converted by a text column. The byte is the letter A, so a reader that looked at
  // the bytes and not at the type would see ordinary text.
  const std::string blob_in_text =
      changed("UPDATE messages SET content = x'41' WHERE rowid = (SELECT max(rowid) FROM messages);");
  // That the insert succeeds shows that the table itself accepts a missing id; the restore has to
  // find it by looking at the rows.
  const std::string null_id = changed("INSERT INTO conversations (id, created_at, updated_at) VALUES (NULL, 1, 1);");
  // Chunks that every search reaching them, or the embedding pass, would
  // fail on; and one that no keyword search could ever find.
  const std::string first_chunk = " WHERE id = (SELECT min(id) FROM chunks);";
  const std::string blob_chunk = changed("UPDATE chunks SET content = x'41'" + first_chunk);
  const std::string text_page = changed("UPDATE chunks SET page = 'two'" + first_chunk);
  // The fraction cannot be kept as an integer, so the value stays a real number in the integer
  // column. A value of 2.0 would have been turned into 2 and shown nothing.
  const std::string real_page = changed("UPDATE chunks SET page = 2.5" + first_chunk);
  const std::string text_vector = changed("UPDATE chunks SET embedding = 'abcd'" + first_chunk);
  // The chunk itself stays and only its entry in the search index goes, so the two tables no
  // longer agree although each is well formed.
  const std::string unindexed_chunk = changed("DELETE FROM chunks_fts WHERE rowid = (SELECT min(id) FROM chunks);");
  // A number in a TEXT column, which affinity would have turned into text:
  // stored while the column was declared BLOB, then the declaration put back.
  const std::string number_in_text = changed(
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = replace(sql, 'role TEXT NOT NULL', 'role BLOB NOT NULL') WHERE name = 'messages';"
      "PRAGMA writable_schema = RESET;"
      "UPDATE messages SET role = 7 WHERE rowid = (SELECT min(rowid) FROM messages);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = replace(sql, 'role BLOB NOT NULL', 'role TEXT NOT NULL') WHERE name = 'messages';"
      "PRAGMA writable_schema = RESET;");

  // Noted after the last backup was made, because a successful backup records its time in the live
  // database.
  const std::string before = fingerprint();
  const auto counts_before = counts();
  const std::string key_before = read_text(key_file());
  struct Case {
    Json args;
    const char* code;
  };
  // Some pairs also fix the order of the checks. A blank passphrase without confirmation gives
  // password_required, so the passphrase is looked at first; the right passphrase without
  // confirmation gives existing_data. The last case names a folder in place of a file.
  const std::vector<Case> cases = {
      {restore_args(good, "wrong"), "invalid_password"},
      {restore_args(good, std::string(kPass) + " "), "invalid_password"},
      {restore_args(good, " ", false), "password_required"},
      {restore_args(good, kPass, false), "existing_data"},
      {restore_args(variant("trunc.sbak", file.substr(0, file.size() - 1))), "corrupt_backup"},
      {restore_args(variant("tampered.sbak", tampered)), "invalid_password"},
      {restore_args(variant("format2.sbak", format2)), "unsupported_backup"},
      {restore_args(variant("notsqlite.sbak", not_sqlite)), "corrupt_backup"},
      {restore_args(variant("trigger.sbak", with_trigger)), "corrupt_backup"},
      {restore_args(variant("view.sbak", with_view)), "corrupt_backup"},
      {restore_args(variant("newer.sbak", newer)), "unsupported_backup"},
      {restore_args(variant("check.sbak", with_check)), "corrupt_backup"},
      {restore_args(variant("column.sbak", without_column)), "corrupt_backup"},
      {restore_args(variant("expression.sbak", expression_index)), "corrupt_backup"},
      {restore_args(variant("partial.sbak", partial_index)), "corrupt_backup"},
      {restore_args(variant("text-in-integer.sbak", text_in_integer)), "corrupt_backup"},
      {restore_args(variant("text-in-real.sbak", text_in_real)), "corrupt_backup"},
      {restore_args(variant("blob-in-text.sbak", blob_in_text)), "corrupt_backup"},
      {restore_args(variant("null-id.sbak", null_id)), "corrupt_backup"},
      {restore_args(variant("blob-chunk.sbak", blob_chunk)), "corrupt_backup"},
      {restore_args(variant("text-page.sbak", text_page)), "corrupt_backup"},
      {restore_args(variant("real-page.sbak", real_page)), "corrupt_backup"},
      {restore_args(variant("text-vector.sbak", text_vector)), "corrupt_backup"},
      {restore_args(variant("unindexed-chunk.sbak", unindexed_chunk)), "corrupt_backup"},
      {restore_args(variant("number-in-text.sbak", number_in_text)), "corrupt_backup"},
      {restore_args(scratch_.path()), "corrupt_backup"},
  };
  // The state is compared after each attempt and not once at the end, so a case that changes
  // something is reported with its own arguments.
  for (const auto& c : cases) {
    EXPECT_EQ(error_code("restore_local_backup", c.args), c.code) << c.args.dump();
    EXPECT_EQ(fingerprint(), before) << c.args.dump();
    EXPECT_EQ(counts(), counts_before);
    EXPECT_EQ(read_text(key_file()), key_before);
    EXPECT_FALSE(fs::exists(h_.paths().data / "rizuzavov.db.before-restore"));
    expect_no_staging();
  }
}

// A backup taken while a document was being indexed holds it half stored:
// the restore settles it as a start does, as interrupted, without its chunks.
TEST_F(PrivacyCommandsTest, ADocumentStillIndexingIsSettledOnRestore) {
  seed("half", 1);
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  write_text(scratch_ / "indexing.sbak",
             backup_with_changed_database(scratch_.path(), scratch_ / "b.sbak", [](db::Connection& c) {
               // Only the status is changed; the two chunks are still in the backup. That they are
               // gone afterwards is therefore the work of the restore.
               ASSERT_TRUE(c.execute_batch("UPDATE documents SET status = 'processing';"));
             }));
  ok("restore_local_backup", restore_args(scratch_ / "indexing.sbak"));
  const auto documents = db::list_documents(h_.state().db, {}).value();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].status, "error");
  EXPECT_EQ(documents[0].error, std::string(db::kInterruptedDocumentError));
  // The document row carries a count of its own, which has to follow when the chunks are removed.
  EXPECT_EQ(documents[0].chunk_count, 0);
  EXPECT_EQ(counts()["chunks_fts"], 0);

  // One taken while a deletion removed a document's rows holds it marked
  // with some of them: the restore removes the rest.
  write_text(scratch_ / "deleting.sbak",
             backup_with_changed_database(scratch_.path(), scratch_ / "b.sbak", [](db::Connection& c) {
               // The row is marked for deletion and detached from its assistant and conversation,
               // while its chunks are still there. The restore must finish the job and remove the
               // row, its chunks and their index entries.
               ASSERT_TRUE(c.execute_batch(
                   "UPDATE documents SET status = 'deleting', assistant_id = NULL, conversation_id = NULL;"));
             }));
  ok("restore_local_backup", restore_args(scratch_ / "deleting.sbak"));
  EXPECT_EQ(counts()["documents"], 0);
  EXPECT_EQ(counts()["chunks"], 0);
  EXPECT_EQ(counts()["chunks_fts"], 0);
}

// A cut reply and one whose web search failed keep their marks through a
// backup and its restore; a backup of an older version, which had no marks,
// restores with every reply unmarked.
TEST_F(PrivacyCommandsTest, BackupOfAnOlderSchemaIsMigratedOnRestore) {
  seed("old", 2);
  // Marks just the last message, so the count of marked replies is 1 with the marks kept and 0
  // without them.
  exec("UPDATE messages SET cut = 1, web_failed = 1 WHERE rowid = (SELECT max(rowid) FROM messages);");
  const std::string marked = "SELECT count(*) FROM messages WHERE cut = 1 AND web_failed = 1";
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  const std::string before = fingerprint();
  exec("DELETE FROM conversations;");
  ok("restore_local_backup", restore_args(scratch_ / "b.sbak"));
  EXPECT_EQ(fingerprint(), before);
  EXPECT_EQ(query_count(marked), 1);

  // Takes the current schema back to version 2 by hand. The triggers and the index go before the
  // columns, because SQLite refuses to drop a column that an index or a trigger still uses. The
  // version is set last, so that the restore sees an old database and migrates it.
  const std::string older = backup_with_changed_database(scratch_.path(), scratch_ / "b.sbak", [](db::Connection& c) {
    ASSERT_TRUE(
        c.execute_batch("DROP TRIGGER chunks_count_insert; DROP TRIGGER chunks_count_delete; "
                        "DROP TRIGGER chunks_count_update; ALTER TABLE documents DROP COLUMN chunk_count; "
                        "ALTER TABLE documents DROP COLUMN embedded_count; "
                        "DROP INDEX idx_chunks_pending; ALTER TABLE messages DROP COLUMN cut; "
                        "ALTER TABLE messages DROP COLUMN web_failed; ALTER TABLE messages DROP COLUMN web_query; "
                        "ALTER TABLE conversations DROP COLUMN web_search; PRAGMA user_version = 2;"));
  });
  write_text(scratch_ / "older.sbak", older);
  exec("DELETE FROM conversations;");
  ok("restore_local_backup", restore_args(scratch_ / "older.sbak"));
  // The fingerprint matches although the marks are gone, so it does not cover those two columns.
  // This is why the marks are counted separately.
  EXPECT_EQ(fingerprint(), before);
  EXPECT_EQ(query_count(marked), 0);
  // Reading and writing through ordinary commands shows that the migrated tables have the columns
  // these commands use, which a fingerprint alone would not tell.
  const Json conversations = ok("list_conversations", Json::object());
  ASSERT_FALSE(conversations.empty());
  ok("get_messages", Json{{"conversationId", conversations[0]["id"]}});
  ok("create_conversation", Json::object());
  // The index was dropped to make the old backup, so finding it shows that the migration created
  // it again.
  EXPECT_EQ(*db::with_database(h_.state().db,
                               [](db::Connection& c) {
                                 return c.query_int64(
                                     "SELECT count(*) FROM sqlite_master WHERE name = 'idx_chunks_pending'");
                               }),
            1);
}

TEST_F(PrivacyCommandsTest, ProductionProfileStagesInTheTemporaryFolderAndCopiesAcrossVolumes) {
  Tmpfs temp(scratch_ / "tmpfs", "64m");
  if (!temp.mounted()) GTEST_SKIP() << "needs permission to mount tmpfs";
  // This profile stands where the production profile is resolved.
  fs::create_directories(scratch_ / "xdg");
  // The link makes the folder the guard looks up lead to this test's own profile, so the commands
  // treat the profile as the production one. The target inside it, tried below, must then be
  // refused although it is named by its real path.
  fs::create_directory_symlink(h_.paths().root, scratch_ / "xdg" / "vod.ezovodado.zuz");
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv has
  // replaced the variable.
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", (scratch_ / "tmpfs").c_str(), 1);
  seed("prod", 2);
  const std::string backed_up = fingerprint();
  EXPECT_EQ(error_code("create_local_backup", backup_args(h_.paths().root / "in.sbak")), "backup_inside_profile");
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  // The temporary folder is a volume of its own here, so an empty folder shows that the staging
  // was also removed on the way where files are copied and not renamed.
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmpfs"));
  exec("DELETE FROM conversations;");
  ok("restore_local_backup", restore_args(scratch_ / "b.sbak"));
  // Put back before the remaining expectations, so that a failure there cannot leave later tests
  // with a temporary folder that no longer exists.
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(fingerprint(), backed_up);
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmpfs"));
  EXPECT_FALSE(fs::exists(h_.paths().data / "rizuzavov.db.restore"));
  EXPECT_FALSE(fs::exists(h_.paths().data / "rizuzavov.db.before-restore"));
  // The safety copy is the one extra database file that a finished restore leaves behind.
  EXPECT_TRUE(fs::exists(h_.paths().data / "rizuzavov.db.safety-copy"));
  expect_no_staging();
}

TEST_F(PrivacyCommandsTest, RestoreIsRefusedWhileAReplyRuns) {
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  // The registration has to stay in a variable: it holds the slot for as long as it lives.
  auto held = h_.state().generations.register_task("conversation");
  // The passphrase is wrong on purpose. The answer is still restore_busy, so a running reply is
  // noticed before the passphrase is tried.
  EXPECT_EQ(error_code("restore_local_backup", restore_args(scratch_ / "b.sbak", "wrong")), "restore_busy");
}

// The backup is made while the caches folder still has room, and only then is the folder moved to
// the tiny volume. The lack of space therefore hits the restore's staging and nothing before it.
TEST_F(PrivacyCommandsTest, RestoreThatDoesNotFitKeepsTheDatabase) {
  seed("fit", 3);
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  Tmpfs tiny(scratch_ / "tinycache", "8k");
  if (!tiny.mounted()) GTEST_SKIP() << "needs permission to mount tmpfs";
  h_.state().caches_dir = scratch_ / "tinycache";
  const std::string before = fingerprint();
  EXPECT_EQ(error_code("restore_local_backup", restore_args(scratch_ / "b.sbak")), "backup_failed");
  EXPECT_EQ(fingerprint(), before);
  EXPECT_TRUE(fs::is_empty(scratch_ / "tinycache"));
  EXPECT_FALSE(fs::exists(h_.paths().data / "rizuzavov.db.before-restore"));
}

// Stops a restore halfway and looks at it from outside: other commands are turned away, and the
// decrypted staging files can be read by their owner alone.
TEST_F(PrivacyCommandsTest, PausedRestoreKeepsOthersOutAndItsStagingPrivate) {
  seed("p", 1);
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  const std::string backed_up = fingerprint();
  exec("DELETE FROM conversations;");
  ::setenv("SORVI_TEST_PAUSE_AT", "restore-checked", 1);
  const fs::path marker = h_.paths().data / "paused-restore-checked";
  // The command blocks at the pause point until the marker file is removed, so it needs a thread
  // of its own.
  std::thread restore([&] { ok("restore_local_backup", restore_args(scratch_ / "b.sbak")); });
  // Waits at most 3000 times 10 milliseconds, about 30 seconds, and ends early once the marker
  // shows that the pause point was reached.
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  // The probe is a task that reads the database. It must get an answer at once instead of waiting
  // for the restore to end.
  EXPECT_EQ(error_code("probe_db", Json::object()), "database_busy");
  fs::path staging;
  // Keeps the last entry found, which is the staging folder as long as nothing else lies in the
  // caches.
  for (const auto& entry : fs::directory_iterator(h_.paths().caches)) staging = entry.path();
  EXPECT_TRUE(staging.filename().string().starts_with("sorvi-restore-"));
  EXPECT_EQ(mode_of(staging), 0700u);
  EXPECT_EQ(mode_of(staging / "rizuzavov.db"), 0600u);
  fs::remove(marker);
  restore.join();
  ::unsetenv("SORVI_TEST_PAUSE_AT");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(fingerprint(), backed_up);
  // The same probe works again once the restore has finished, so the database was handed back.
  ok("probe_db", Json::object());
}

// A fresh profile has an encrypted database and no backup yet, so the time must be null and not an
// empty string or 0.
TEST_F(PrivacyCommandsTest, PrivacyStatusOfTheTestProfile) {
  const Json status = ok("get_privacy_status", Json::object());
  EXPECT_EQ(status["databaseEncrypted"], true);
  EXPECT_EQ(status["profileId"], "test");
  EXPECT_EQ(status["storageLabel"], "test-profile");
  EXPECT_GT(status["appDataBytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(status["lastBackupAt"].is_null());
  EXPECT_EQ(privacy::storage_label("production"), "windows-app-data");
  // The label is looked up by exact case; an id that is not known comes back unchanged.
  EXPECT_EQ(privacy::storage_label("Production"), "Production");
}

TEST_F(PrivacyCommandsTest, DeletionNeedsTheExactPhraseAndKeepsWhatIsNotUserContent) {
  seed("d", 2);
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  const Json last = ok("get_privacy_status", Json::object())["lastBackupAt"];
  // The near misses are a trailing space, lower case, a shortened phrase and nothing at all. None
  // may be trimmed or folded into the right one.
  for (const char* wrong : {"DELETE-LOCAL-DATA ", "delete-local-data", "DELETE", ""}) {
    EXPECT_EQ(error_code("delete_local_user_data", Json{{"confirmation", wrong}}), "delete_cancelled") << wrong;
  }
  EXPECT_EQ(counts()["conversations"], 2);

  // Lies outside the caches but can be reached from them in two ways, through a symbolic link and
  // through a bind mount. Emptying the caches must not follow either of them.
  const fs::path sentinel = scratch_ / "sentinel";
  write_text(sentinel / "keep.txt", "keep");
  write_text(h_.paths().caches / "nested" / "a.bin", "1");
  write_text(h_.paths().logs / "sorvi.log", "log");
  fs::create_directory_symlink(sentinel, h_.paths().caches / "link");
  fs::create_directory(h_.paths().caches / "bound");
  // A bind mount needs privileges; without them the flag is false and that part of the test is
  // skipped.
  const bool bound = ::mount(sentinel.c_str(), (h_.paths().caches / "bound").c_str(), nullptr, MS_BIND, nullptr) == 0;

  ok("delete_local_user_data", Json{{"confirmation", std::string(privacy::kDeleteConfirmationPhrase)}});
  const auto after = counts();
  // Read with at(), which throws for a table that is absent, so a failed count cannot pass for an
  // empty table.
  EXPECT_EQ(after.at("conversations"), 0);
  EXPECT_EQ(after.at("messages"), 0);
  EXPECT_EQ(after.at("documents"), 0);
  EXPECT_EQ(after.at("chunks"), 0);
  EXPECT_EQ(after.at("chunks_fts"), 0);
  // The five assistants are not user content and must survive, as does the time of the last
  // backup.
  EXPECT_EQ(after.at("assistants"), 5);
  EXPECT_EQ(ok("get_privacy_status", Json::object())["lastBackupAt"], last);
  EXPECT_EQ(read_text(sentinel / "keep.txt"), "keep");
  // The link itself stays in place, while the ordinary folder beside it is removed with its
  // content.
  EXPECT_TRUE(fs::is_symlink(h_.paths().caches / "link"));
  EXPECT_FALSE(fs::exists(h_.paths().caches / "nested"));
  EXPECT_TRUE(fs::is_empty(h_.paths().logs));
  // The mount is taken away before the fixture removes its folders, so that this clean-up does not
  // meet the sentinel through it.
  if (bound) {
    EXPECT_TRUE(fs::exists(h_.paths().caches / "bound" / "keep.txt"));
    ::umount2((h_.paths().caches / "bound").c_str(), MNT_DETACH);
  }
  EXPECT_TRUE(fs::exists(h_.paths().database));
}

// The pages of an encrypted database file or of its log, decrypted with the
// profile's key as the codec lays them out: pages of 4096 bytes whose last
// 80 are reserved (the initialisation vector of AES-256-CBC first, then the
// message code); page 1 begins with the 16-byte salt in the clear. A log
// file is a 32-byte header and frames of a 24-byte header and one page.
// Page 1's own header is checked, so a wrong layout fails the test instead
// of finding nothing.
constexpr size_t kPageSize = 4096;
// The vector of AES in CBC mode is one block of 16 bytes, which leaves 64 of these 80 bytes for
// the message code.
constexpr size_t kReserved = 80;

// Page 1 gives 4096 - 80 - 16 = 4000 bytes of text and any other page 4016. The vector is read at
// offset 4016 in both cases. The message code is not checked; a wrong key or layout shows up in
// the test of page 1.
std::string decrypt_page(std::string_view page, bool first, const db::DatabaseKey& key) {
  const size_t offset = first ? 16 : 0;
  const size_t length = kPageSize - kReserved - offset;
  const auto* iv = reinterpret_cast<const unsigned char*>(page.data() + kPageSize - kReserved);
  std::string out(length, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.bytes().data(), iv);
  // Both lengths, 4000 and 4016, are multiples of the 16-byte block and carry no padding. With
  // padding on, OpenSSL would hold back the last block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                    reinterpret_cast<const unsigned char*>(page.data() + offset), static_cast<int>(length));
  EVP_CIPHER_CTX_free(ctx);
  if (first) {
    // The salt takes the place of the first 16 bytes of the SQLite header, so the text starts with
    // the page size as two bytes, high byte first: 0x1000 is 4096. The length is given because the
    // second byte is zero and would end the string.
    EXPECT_EQ(out.substr(0, 2), std::string("\x10\x00", 2)) << "page 1 did not decrypt";
  }
  return out;
}

// Joins the pages of the file and then those of the log. Log frames are taken whether or not a
// newer one replaces them, so text that SQLite itself would no longer return is still found.
std::string decrypted_database(const fs::path& database, const db::DatabaseKey& key) {
  std::string plain;
  const std::string file = read_text(database);
  for (size_t at = 0; at + kPageSize <= file.size(); at += kPageSize) {
    plain += decrypt_page(std::string_view(file).substr(at, kPageSize), at == 0, key);
  }
  const fs::path log = database.string() + "-wal";
  if (!fs::exists(log)) return plain;
  const std::string frames = read_text(log);
  // The first frame starts at byte 32 and the next at 32 + 4120 = 4152. A frame cut short at the
  // end is left out.
  for (size_t at = 32; at + 24 + kPageSize <= frames.size(); at += 24 + kPageSize) {
    const auto* header = reinterpret_cast<const unsigned char*>(frames.data() + at);
    // The first four bytes of a frame header are the page number, high byte first. A copy of page
    // 1 in the log begins with the salt as well and needs the shorter layout.
    const uint32_t page = (uint32_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    plain += decrypt_page(std::string_view(frames).substr(at + 24, kPageSize), page == 1, key);
  }
  return plain;
}

// Every byte the profile holds: the database and its log decrypted, every
// other file as it lies on disk.
std::string profile_bytes(const profile::ProfilePaths& paths, const db::DatabaseKey& key) {
  std::string bytes = decrypted_database(paths.database, key);
  const fs::path log = paths.database.string() + "-wal";
  for (const auto& entry : fs::recursive_directory_iterator(paths.root)) {
    // is_regular_file follows links, so a link to a file has to be excluded separately to keep to
    // what the profile itself holds.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    // Already added in decrypted form; their encrypted bytes would add nothing that a search for
    // text could find.
    if (entry.path() == paths.database || entry.path() == log) continue;
    bytes += read_text(entry.path());
  }
  return bytes;
}

// Starts from a plaintext profile so that the texts have once been on disk in the clear. The
// restore then adds an encrypted database and a safety copy, and the deletion must clear whatever
// any of them still holds.
TEST_F(PlaintextProfileTest, DeletionAfterARestoreLeavesNoPlantedTextInAnyProfileFile) {
  // Each text is one lower-case word without spaces, so it can also be recognised in the search
  // index, where content is kept as single terms.
  const std::vector<std::string> planted = {"plantedconversationtitle", "plantedmessagetext", "planteddocumentname",
                                            "plantedchunktoken"};
  exec(
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('pc', 'plantedconversationtitle', 1, 1);"
      "INSERT INTO messages (id, conversation_id, role, content, created_at) "
      "VALUES ('pm', 'pc', 'user', 'the plantedmessagetext here', 1);"
      "INSERT INTO documents (id, name, path, mime, created_at) "
      "VALUES ('pd', 'planteddocumentname', '/d', 'text/plain', 1);"
      "INSERT INTO chunks (document_id, ord, content) VALUES ('pd', 0, 'a plantedchunktoken inside');"
      "INSERT INTO chunks_fts (rowid, content_norm) SELECT id, content FROM chunks WHERE document_id = 'pd';");
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  ok("restore_local_backup", restore_args(scratch_ / "b.sbak"));
  ASSERT_TRUE(h_.state().database_encrypted);
  const auto key = db::read_database_key(key_file(), true, h_.paths().config).value();
  // The planted texts are found where they are, in the clear or decrypted.
  const std::string before = profile_bytes(h_.paths(), key);
  // Shows that the decryption and the search do find text that is there. Without this, finding
  // nothing after the deletion would prove nothing.
  ASSERT_NE(decrypted_database(h_.paths().database, key).find("plantedmessagetext"), std::string::npos);
  for (const std::string& text : planted) ASSERT_NE(before.find(text), std::string::npos) << text;

  ok("delete_local_user_data", Json{{"confirmation", std::string(privacy::kDeleteConfirmationPhrase)}});
  const std::string after = profile_bytes(h_.paths(), key);
  for (const std::string& text : planted) EXPECT_EQ(after.find(text), std::string::npos) << text;
  EXPECT_EQ(counts()["assistants"], 5);
}

// The logger keeps its file open across the deletion. If the file were just removed, later lines
// would go to a file without a name, so the test asks for the new line to be found under the old
// path.
TEST_F(PrivacyCommandsTest, DeletionStartsTheOpenLogFileAgain) {
  const fs::path file = h_.paths().logs / "sorvi.log";
  log::install_sinks({log::file_sink(file)});
  auto logger = log::get("zedevared_uzo::commands::privacy");
  logger->info("a line before the deletion");
  // Flushed so that the line is really in the file before the deletion; its absence later then
  // means that it was removed.
  logger->flush();
  EXPECT_NE(read_text(file).find("a line before the deletion"), std::string::npos);
  ok("delete_local_user_data", Json{{"confirmation", std::string(privacy::kDeleteConfirmationPhrase)}});
  logger->info("a line after the deletion");
  logger->flush();
  // Takes the sink away before the scratch profile is removed, so that later log lines do not go
  // to its file.
  log::install_sinks({});
  ASSERT_TRUE(fs::exists(file));
  const std::string text = read_text(file);
  EXPECT_EQ(text.find("a line before the deletion"), std::string::npos);
  EXPECT_NE(text.find("a line after the deletion"), std::string::npos);
}

// A plaintext profile gets its key during a restore. If the restore then fails, a key file left
// behind would sit beside a database that is not encrypted with it.
TEST_F(PlaintextProfileTest, RestoreWhoseStagingFailsLeavesNoKeyFile) {
  seed("k", 2);
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  const std::string before = fingerprint();
  // The staging folder's parent cannot be made: a file stands in its way.
  write_text(scratch_ / "blocked", "a file");
  // Changed after the backup, which needs a working caches folder. A folder cannot be created
  // below a plain file, so the staging fails at its first step.
  h_.state().caches_dir = scratch_ / "blocked" / "caches";
  EXPECT_EQ(error_code("restore_local_backup", restore_args(scratch_ / "b.sbak")), "backup_failed");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(h_.state().database_encrypted);
  EXPECT_EQ(fingerprint(), before);
  // Looks at the file itself and not at the flag in the state, so a file already encrypted by a
  // half-finished restore would be noticed.
  EXPECT_EQ(db::probe_database_file(h_.paths().database).value(), db::DatabaseFileKind::kPlaintext);
  EXPECT_FALSE(fs::exists(h_.paths().data / "rizuzavov.db.before-restore"));
}

TEST_F(PrivacyCommandsTest, DeletionFailingAfterTheFirstDeleteDeletesNothing) {
  seed("t", 2);
  // A temporary trigger belongs to the open connection and is not written to the database file. It
  // aborts the statement that deletes the seeded document, after other rows may already be
  // deleted.
  exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  write_text(h_.paths().caches / "a.bin", "1");
  EXPECT_EQ(error_code("delete_local_user_data", Json{{"confirmation", "DELETE-LOCAL-DATA"}}), "db");
  // The full counts, 2 conversations and 4 messages, show that the deletion is one transaction:
  // what went before the refused statement was rolled back.
  EXPECT_EQ(counts()["conversations"], 2);
  EXPECT_EQ(counts()["messages"], 4);
  // The folders are emptied only after the rows are gone for good, so a failed deletion leaves the
  // caches as they were.
  EXPECT_TRUE(fs::exists(h_.paths().caches / "a.bin"));
}

// Fixes the order of the two stages: at the pause the rows are gone and the cache file is still
// there.
TEST_F(PrivacyCommandsTest, DeletionPausesAfterItsRowsAndBeforeTheFolders) {
  seed("x", 1);
  write_text(h_.paths().caches / "a.bin", "1");
  ::setenv("SORVI_TEST_PAUSE_AT", "delete-rows", 1);
  const fs::path marker = h_.paths().data / "paused-delete-rows";
  std::thread deletion([&] { ok("delete_local_user_data", Json{{"confirmation", "DELETE-LOCAL-DATA"}}); });
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  // The count can be read during the pause, so unlike a paused restore the deletion does not hold
  // the database at this point.
  EXPECT_EQ(counts()["conversations"], 0);
  EXPECT_TRUE(fs::exists(h_.paths().caches / "a.bin"));
  fs::remove(marker);
  deletion.join();
  ::unsetenv("SORVI_TEST_PAUSE_AT");
  EXPECT_FALSE(fs::exists(h_.paths().caches / "a.bin"));
}

// Uses the later pause point, at which the database is detached. A status query has nothing to
// read then, and a deletion must not begin.
TEST_F(PrivacyCommandsTest, StatusAndDeletionDuringARestoreAnswerBusy) {
  ok("create_local_backup", backup_args(scratch_ / "b.sbak"));
  ::setenv("SORVI_TEST_PAUSE_AT", "restore-detached", 1);
  const fs::path marker = h_.paths().data / "paused-restore-detached";
  // The at-once commands run in order on one worker, so the two checks go
  // straight to the work functions while the restore is paused there.
  std::thread restore([&] { ok("restore_local_backup", restore_args(scratch_ / "b.sbak")); });
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  // Created during the pause, so that its survival shows whether the refused deletion touched the
  // folders.
  write_text(h_.paths().caches / "a.bin", "1");
  auto status = get_privacy_status(h_.state());
  ASSERT_FALSE(status);
  EXPECT_EQ(error_kind_name(status.error()), "database_busy");
  // The phrase is correct, so the refusal can only come from the database being held. It has to
  // come before the caches are emptied, since there would be no way to bring those files back.
  auto deleted = delete_local_user_data(h_.state(), {"DELETE-LOCAL-DATA"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(error_kind_name(deleted.error()), "database_busy");
  EXPECT_TRUE(fs::exists(h_.paths().caches / "a.bin"));
  fs::remove(marker);
  restore.join();
  ::unsetenv("SORVI_TEST_PAUSE_AT");
}

TEST_F(PrivacyCommandsTest, PassphraseAndKeyAppearInNoLogOrStandardError) {
  // Static because the sink keeps a reference to the stream and loggers may hold the sink after
  // this test has returned.
  static std::ostringstream captured;
  log::install_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)});
  log::get("zedevared_uzo::commands::privacy");
  // apply_all reaches the loggers that exist at this moment, which is why the logger is fetched on
  // the line before. Debug level lets through the more detailed lines, where a secret would be
  // most likely to slip in.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(spdlog::level::debug); });
  ::testing::internal::CaptureStderr();
  seed("log", 1);
  const fs::path good = scratch_ / "b.sbak";
  ok("create_local_backup", backup_args(good));
  // A backup that decrypts but is refused, so that the log gets a line from the failure path as
  // well as from the successful calls.
  const std::string planted = backup_with_changed_database(scratch_.path(), good, [](db::Connection& c) {
    ASSERT_TRUE(c.execute_batch("CREATE VIEW planted AS SELECT 1;"));
  });
  write_text(scratch_ / "planted.sbak", planted);
  EXPECT_EQ(error_code("restore_local_backup", restore_args(scratch_ / "planted.sbak")), "corrupt_backup");
  EXPECT_EQ(error_code("restore_local_backup", restore_args(good, "wrong passphrase")), "invalid_password");
  ok("restore_local_backup", restore_args(good));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto key = db::read_database_key(key_file(), true, h_.paths().config).value();
  // Raw key bytes would hardly be printed as they are, so the search uses the hexadecimal form in
  // which a key is usually written.
  const std::string key_hex = db::lower_hex(key.bytes());
  const std::string logs = captured.str();
  // Shows that the log was really captured; the searches below would also pass on an empty text.
  EXPECT_NE(logs.find("restore stopped: corrupt_backup"), std::string::npos) << logs;
  for (const std::string& text : {logs, err}) {
    EXPECT_EQ(text.find(kPass), std::string::npos);
    EXPECT_EQ(text.find("wrong passphrase"), std::string::npos);
    EXPECT_EQ(text.find(key_hex), std::string::npos);
  }
}

}  // namespace
}  // namespace zedevared_uzo::commands
