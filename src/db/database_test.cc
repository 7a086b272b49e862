/*
 * Tests the opening, keying, probing and restoring of databases against real files and in-memory
 * connections. When a connection closes matters throughout: closing merges the log into the
 * database file, so scopes, temporaries and explicit closes decide what a later digest, copy or
 * reopen finds on disk. Refused opens are checked by comparing file digests taken before and
 * after. The slot tests move a connection into a DatabaseSlot and then query it through
 * with_database, so they see the busy and poisoned states as an ordinary caller would.
 */
#include "db/database.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

#include "db/key_file.h"
#include "db/privacy_support.h"
#include "db/schema.h"
#include "db/seal.h"
#include "support/run_program.h"
#include "support/test_profile.h"
#include "support/test_values.h"

namespace zedevared_uzo::db {
namespace {

using zedevared_uzo::testing::key_of;
using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

// A failed digest becomes the word "absent" instead of an error, so a before-and-after comparison
// also notices a file that appeared or vanished.
std::string digest(const fs::path& path) {
  auto d = file_digest_hex(path);
  return d ? *d : "absent";
}

// Runs the sqlcipher command-line tool on `db` with `sql` (no shell); returns
// its exit status and output (both streams).
std::pair<int, std::string> run_sqlcipher(const TempDir&, const fs::path& db, const std::string& sql) {
  // The shell reads a start-up file from the home directory, so HOME points away from the real one
  // to keep personal settings out of the result.
  const auto r = zedevared_uzo::testing::run_program("/usr/bin/sqlcipher", {db.string(), sql},
                                                     {{"HOME", "/nonexistent"}}, std::nullopt, 15, true);
  // Callers search this one string for query results as well as error text, so it has to carry
  // standard output too.
  return {r.exit_code, r.std_err};
}

TEST(EncryptedDatabaseTest, NewProfileGetsEncryptedSchemaWithPresets) {
  TempDir profile;
  const auto db_path = profile / "rizuzavov.db";
  // The key comes from the key file code here, not from key_of, so the test covers the path from
  // stored key to opened database.
  auto key = read_database_key(profile / "config" / "db-key.dpapi", false, profile.path());
  ASSERT_TRUE(key) << key.error();
  {
    auto connection = open_encrypted_database(db_path, *key);
    ASSERT_TRUE(connection) << to_string(connection.error());
    EXPECT_EQ(*connection->query_int64("PRAGMA user_version"), kSchemaVersion);
    // WAL mode is stored in the database file, but foreign_keys belongs to the connection, so it
    // has to be read on the very connection that the open returned.
    EXPECT_EQ(*connection->query_optional_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*connection->query_int64("PRAGMA foreign_keys"), 1);

    // The presets, byte for byte: a digest of the texts as written down for
    // this application, in sort order, each followed by a line feed.
    auto stmt = connection->prepare(
        "SELECT id, name, description, avatar, system_prompt, temperature, use_knowledge, is_preset, sort_order, "
        "created_at, updated_at, model_id IS NULL, top_p, max_tokens, tools FROM assistants ORDER BY sort_order");
    ASSERT_TRUE(stmt);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    int row = 0;
    int64_t first_created = -1;
    const double temperatures[] = {0.7, 0.2, 0.2, 0.8, 0.3};
    while (*stmt->step()) {
      // Columns 0 to 4 are the text ones, id to system_prompt; the remaining columns are compared
      // one by one below.
      for (int c = 0; c < 5; ++c) {
        const auto text = stmt->column_bytes(c);
        EVP_DigestUpdate(sha.get(), text.data(), text.size());
        // The line feed marks where a text ends: without it "ab" then "c" would give the same
        // digest as "a" then "bc".
        EVP_DigestUpdate(sha.get(), "\n", 1);
      }
      EXPECT_DOUBLE_EQ(stmt->column_double(5), temperatures[row]);
      EXPECT_EQ(stmt->column_int64(6), row == 4 ? 1 : 0);
      EXPECT_EQ(stmt->column_int64(7), 1);
      EXPECT_EQ(stmt->column_int64(8), row);
      // The first row sets the expected time and -1 means none is set yet. Every preset must then
      // carry that same time, both as created and as updated.
      if (first_created < 0) first_created = stmt->column_int64(9);
      EXPECT_EQ(stmt->column_int64(9), first_created);
      EXPECT_EQ(stmt->column_int64(10), first_created);
      // This column is the expression "model_id IS NULL", so 1 means that the preset names no
      // model.
      EXPECT_EQ(stmt->column_int64(11), 1);
      EXPECT_DOUBLE_EQ(stmt->column_double(12), 0.9);
      EXPECT_EQ(stmt->column_int64(13), 1024);
      EXPECT_EQ(stmt->column_bytes(14), "[]");
      ++row;
    }
    EXPECT_EQ(row, 5);
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(sha.get(), out.data(), &size);
    // The buffer has room for the largest digest, but SHA-256 fills only 32 bytes; the span is cut
    // to that size, which gives 64 hex digits.
    EXPECT_EQ(lower_hex(std::span(out.data(), size)),
              "278bb79b76d8c3f58b11117ceddff70bf87f242994098c4c829fd9689dd87f71");
  }

  // The file's header is encrypted like the rest.
  const std::string head = read_text(db_path).substr(0, 16);
  // The explicit length 16 keeps the final NUL in the expected header. Without it the string would
  // have 15 characters and differ from any 16-byte head, even a plaintext one.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  EXPECT_EQ(*probe_database_file(db_path), DatabaseFileKind::kOther);

  // The command-line tool cannot read it without the key, and can with it.
  auto [plain_status, plain_out] = run_sqlcipher(profile, db_path, "SELECT count(*) FROM sqlite_master;\n");
  EXPECT_NE(plain_status, 0) << plain_out;
  EXPECT_NE(plain_out.find("file is not a database"), std::string::npos) << plain_out;
  // This is the same literal that apply_database_key hands to the codec. It is copied within this
  // statement because the text that hex_encode returns is wiped when the temporary goes away.
  const std::string literal(hex_encode(*key).view());
  auto [keyed_status, keyed_out] = run_sqlcipher(
      profile, db_path, "PRAGMA key = \"" + literal + "\";\nSELECT count(*) FROM assistants;\nPRAGMA user_version;\n");
  EXPECT_EQ(keyed_status, 0) << keyed_out;
  // The preset count and the schema version must follow each other directly; searching instead of
  // comparing allows for anything the tool prints before them.
  EXPECT_NE(keyed_out.find("5\n" + std::to_string(kSchemaVersion) + "\n"), std::string::npos) << keyed_out;
}

// Opens a new encrypted database at `live`, runs `sql` and, with the
// connection still open (so the log and its index exist), copies the file,
// its log and its index to `copy`.
void copy_while_open(const fs::path& live, const fs::path& copy, const std::string& sql) {
  fs::create_directories(live.parent_path());
  fs::create_directories(copy.parent_path());
  auto connection = open_encrypted_database(live, key_of(1));
  // A failing ASSERT returns without a value, so this helper has to be void and hands its result
  // over through the copied files.
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch(sql));
  // The copy has to happen before the connection goes out of scope, because the last close merges
  // the log into the file and removes it.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::copy_file(live.string() + suffix, copy.string() + suffix);
}

TEST(EncryptedDatabaseTest, WrongKeyLeavesDatabaseAndLogFilesUnchanged) {
  TempDir profile;
  const auto live = profile / "live" / "rizuzavov.db";
  const auto copy = profile / "copy" / "rizuzavov.db";
  // With automatic checkpoints off, the inserted row stays in the log and never reaches the
  // database file that gets copied.
  copy_while_open(live, copy, "PRAGMA wal_autocheckpoint = 0; INSERT INTO settings VALUES ('a', 'b');");
  // An empty log would make the comparison below prove nothing about log files.
  ASSERT_GT(fs::file_size(copy.string() + "-wal"), 0u);
  std::vector<std::string> before;
  for (const char* suffix : {"", "-wal", "-shm"}) before.push_back(digest(copy.string() + suffix));

  // The file is neither plain nor missing, so the key is first tried on the immutable connection.
  // That attempt fails, and the read-write connection that could touch the log is never made.
  auto wrong = open_encrypted_database(copy, key_of(2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_kind_name(wrong.error()), "database_key");
  EXPECT_EQ(to_string(wrong.error()),
            "database_key: the database could not be unlocked and was left unchanged (file is not a database)");
  std::vector<std::string> after;
  for (const char* suffix : {"", "-wal", "-shm"}) after.push_back(digest(copy.string() + suffix));
  EXPECT_EQ(before, after);

  // The right key still opens the copy with its unmerged log.
  auto right = open_encrypted_database(copy, key_of(1));
  ASSERT_TRUE(right);
  auto value = right->query_optional_text("SELECT value FROM settings WHERE key = 'a'");
  ASSERT_TRUE(value);
  // Only the log held this row, so finding it shows that the log survived the refused open and was
  // read.
  EXPECT_EQ(*value, "b");
}

// A program killed while it copied the log into the database file can leave
// the file's first page newer than the rest: the log still holds every
// page, so the database opens whole with the right key.
TEST(EncryptedDatabaseTest, OpensAfterACheckpointCutShortAtTheFirstPage) {
  TempDir profile;
  const auto live = profile / "live" / "rizuzavov.db";
  const auto copy = profile / "copy" / "rizuzavov.db";
  std::string sql = "PRAGMA wal_autocheckpoint = 0;";
  for (int i = 0; i < 40; ++i) {
    // Each column name has 120 letters, so 40 tables add over 4800 bytes of schema text. That is
    // more than one page of SQLite's default 4096 bytes, so page 1 alone cannot hold the schema.
    sql += "CREATE TABLE extra_" + std::to_string(i) + " (" + std::string(120, 'c') + " TEXT);";
  }
  copy_while_open(live, copy, sql);
  // The newest logged copy of page 1 goes into the file, as the first write
  // of a checkpoint would.
  const std::string wal = read_text(copy.string() + "-wal");
  // The log starts with a 32-byte header; anything longer has frames after it.
  ASSERT_GT(wal.size(), 32u);
  // Numbers in the log headers are big-endian: bytes 00 00 10 00 give 4096. The cast to unsigned
  // char matters because a negative char would be sign-extended and set all the higher bits.
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(wal[at + i]);
    return v;
  };
  const size_t page_size = be32(8);
  std::optional<size_t> newest;
  // Each frame is a 24-byte header followed by one page. With 4096-byte pages the frames start at
  // 32, 4152 and 8272, and the loop condition leaves out a last frame that is cut short.
  for (size_t frame = 32; frame + 24 + page_size <= wal.size(); frame += 24 + page_size) {
    // A frame header begins with its page number. Later frames are newer, so each match replaces
    // the one before, and adding 24 skips to the page data.
    if (be32(frame) == 1) newest = frame + 24;
  }
  ASSERT_TRUE(newest);
  {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the file. Writing starts at offset 0, where page 1 lies, and the block's end flushes the
    // file before it is opened as a database.
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    file.write(wal.data() + *newest, static_cast<std::streamsize>(page_size));
  }

  // The key check reads the file without its log, so it may find the schema incomplete. It accepts
  // that as proof of the key, and the real open then reads the missing pages from the log.
  auto opened = open_encrypted_database(copy, key_of(1));
  ASSERT_TRUE(opened) << to_string(opened.error());
  auto tables = opened->query_int64("SELECT count(*) FROM sqlite_master WHERE name LIKE 'extra_%'");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, 40);
  auto check = opened->query_optional_text("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->value_or(""), "ok");
  // A wrong key is still refused.
  opened->close();
  // The close above merged the log, so the wrong key now meets a complete file and must fail at
  // page 1.
  auto wrong = open_encrypted_database(copy, key_of(2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_kind_name(wrong.error()), "database_key");
}

TEST(EncryptedDatabaseTest, PlaintextAndEncryptedFilesRefuseTheOtherOpen) {
  TempDir dir;
  const auto plain = dir / "plain.db";
  const auto sealed = dir / "sealed.db";
  // Both results are temporaries, so each connection is closed, and its log merged, before the
  // digests are taken.
  ASSERT_TRUE(open_plaintext_database(plain));
  ASSERT_TRUE(open_encrypted_database(sealed, key_of(3)));
  const std::string plain_digest = digest(plain);
  const std::string sealed_digest = digest(sealed);

  // The probe alone decides both refusals, from the first 16 bytes, before any connection to the
  // file is made.
  auto as_encrypted = open_encrypted_database(plain, key_of(3));
  ASSERT_FALSE(as_encrypted);
  EXPECT_EQ(to_string(as_encrypted.error()),
            "database_plaintext: this database is not encrypted and was left unchanged");
  auto as_plain = open_plaintext_database(sealed);
  ASSERT_FALSE(as_plain);
  EXPECT_EQ(to_string(as_plain.error()), "database_key: this database is encrypted and was not opened without its key");
  EXPECT_EQ(digest(plain), plain_digest);
  EXPECT_EQ(digest(sealed), sealed_digest);
}

TEST(ProbeTest, ClassifiesByHeader) {
  TempDir dir;
  ASSERT_TRUE(open_plaintext_database(dir / "plain.db"));
  ASSERT_TRUE(open_encrypted_database(dir / "sealed.db", key_of(4)));
  write_text(dir / "empty.db", "");
  // Ten bytes are too few for the 16-byte header but more than none, so this is kOther, while the
  // empty file counts as kMissing.
  write_text(dir / "short.db", "0123456789");
  struct Case {
    const char* name;
    DatabaseFileKind kind;
  } cases[] = {
      {"absent.db", DatabaseFileKind::kMissing}, {"empty.db", DatabaseFileKind::kMissing},
      {"short.db", DatabaseFileKind::kOther},    {"plain.db", DatabaseFileKind::kPlaintext},
      {"sealed.db", DatabaseFileKind::kOther},
  };
  for (const auto& c : cases) {
    auto kind = probe_database_file(dir / c.name);
    ASSERT_TRUE(kind) << c.name;
    EXPECT_EQ(*kind, c.kind) << c.name;
  }
}

TEST(ProbeTest, UnreadableDatabaseFailsTheOpenAndIsNeverDeleted) {
  TempDir dir;
  // A directory in the database's place opens but cannot be read: an I/O
  // failure, not a missing database that a failed open may delete.
  const auto path = dir / "rizuzavov.db";
  fs::create_directories(path / "inside");
  // On Linux fopen succeeds on a directory and the first read fails, which takes the probe through
  // its read-error branch instead of the one for a missing file.
  auto kind = probe_database_file(path);
  ASSERT_FALSE(kind);
  EXPECT_EQ(error_kind_name(kind.error()), "io");
  // The open returns as soon as the probe fails, before it reaches the code that may delete a
  // file.
  auto opened = open_encrypted_database(path, key_of(5));
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_kind_name(opened.error()), "io");
  EXPECT_TRUE(fs::exists(path / "inside"));
}

TEST(EncryptedDatabaseTest, FailedFirstOpenRemovesTheFileItCreated) {
  TempDir dir;
  // The log cannot be created (a directory holds its name), so the first
  // write fails after the database file exists.
  for (const bool empty_file : {false, true}) {
    const auto path = dir / (empty_file ? "empty.db" : "new.db");
    // An empty file is probed as kMissing just like an absent one, so a failed open deletes it
    // even though it was there before.
    if (empty_file) write_text(path, "");
    fs::create_directories(path.string() + "-wal");
    auto opened = open_encrypted_database(path, key_of(6));
    ASSERT_FALSE(opened) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
    // Cleanup removes the database path only, not what lies beside it.
    EXPECT_TRUE(fs::is_directory(path.string() + "-wal"));
  }
}

TEST(PlaintextConnectionTest, KeyedConnectionIsNotPlaintext) {
  auto plain = open_connection(":memory:");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(ensure_plaintext_connection(*plain));
  auto keyed = open_connection(":memory:");
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(apply_database_key(*keyed, key_of(7)));
  EXPECT_FALSE(ensure_plaintext_connection(*keyed));
}

TEST(OpenConnectionTest, RejectsPathsThatAreNotUnicode) {
  // The byte 0xff never occurs in valid UTF-8. The path is checked before SQLite sees it, so no
  // file is created.
  auto opened = open_connection(fs::path(std::string("/tmp/bad\xff.db")));
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_kind_name(opened.error()), "db");
}

TEST(DatabaseSlotTest, RestoreCycleBlocksUsersUntilReopened) {
  TempDir dir;
  const auto path = dir / "rizuzavov.db";
  auto connection = open_encrypted_database(path, key_of(8));
  ASSERT_TRUE(connection);
  DatabaseSlot slot(std::move(*connection));
  auto count_presets = [&] {
    return with_database(slot, [](Connection& c) { return c.query_int64("SELECT count(*) FROM assistants"); });
  };
  ASSERT_EQ(*count_presets(), 5);
  // The write gives the log something to merge when the database is detached.
  ASSERT_TRUE(
      with_database(slot, [](Connection& c) { return c.execute_batch("INSERT INTO settings VALUES ('k', 'v')"); }));

  ASSERT_TRUE(close_live_database(slot));
  EXPECT_TRUE(slot.is_restoring());
  // The log was merged: the file alone is the database.
  EXPECT_TRUE(!fs::exists(path.string() + "-wal") || fs::file_size(path.string() + "-wal") == 0);
  auto busy = count_presets();
  ASSERT_FALSE(busy);
  EXPECT_EQ(to_string(busy.error()), "database_busy: the database is being restored");

  // A failed reopen (wrong key) keeps the placeholder and the flag.
  const DatabaseKey wrong = key_of(9);
  // The key is tried on the file before the slot is changed, so the placeholder is still in place
  // for the next attempt.
  auto failed = reopen_database(slot, path, &wrong);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_kind_name(failed.error()), "database_key");
  EXPECT_FALSE(count_presets());

  const DatabaseKey right = key_of(8);
  ASSERT_TRUE(reopen_database(slot, path, &right));
  EXPECT_FALSE(slot.is_restoring());
  EXPECT_EQ(*count_presets(), 5);

  // Without a key the slot reopens a plaintext database.
  const auto plain = dir / "plain.db";
  ASSERT_TRUE(open_plaintext_database(plain));
  ASSERT_TRUE(close_live_database(slot));
  ASSERT_TRUE(reopen_database(slot, plain, nullptr));
  // The plaintext open ran the same migration, so this database has the five presets too.
  EXPECT_EQ(*count_presets(), 5);
  ASSERT_TRUE(close_live_database(slot));
  // With no key applied the connection passes the plaintext check; it is the first read of
  // sqlite_master that fails, and reopen_database reports that as a key error.
  auto encrypted_without_key = reopen_database(slot, path, nullptr);
  ASSERT_FALSE(encrypted_without_key);
  EXPECT_EQ(error_kind_name(encrypted_without_key.error()), "database_key");
}

TEST(DatabaseSlotTest, ExceptionPoisonsTheLockForGood) {
  auto connection = open_connection(":memory:");
  ASSERT_TRUE(connection);
  DatabaseSlot slot(std::move(*connection));
  // The guard in with_database is destroyed before the lock is released, so the slot is marked
  // poisoned while the mutex is still held. The lambda needs its declared Status because
  // with_database builds its own failures in that type.
  EXPECT_THROW((void)with_database(slot, [](Connection&) -> Status { throw std::runtime_error("mid-update"); }),
               std::runtime_error);
  // The second round shows that a refused call does not clear the poisoned state.
  for (int i = 0; i < 2; ++i) {
    auto after = with_database(slot, [](Connection&) -> Status { return {}; });
    ASSERT_FALSE(after);
    EXPECT_EQ(to_string(after.error()), "database lock poisoned");
  }
  auto closing = close_live_database(slot);
  ASSERT_FALSE(closing);
  EXPECT_EQ(to_string(closing.error()), "database lock poisoned");
  // The poison check comes before the restoring flag is set, so a refused detach leaves the flag
  // clear.
  EXPECT_FALSE(slot.is_restoring());
}

}  // namespace
}  // namespace zedevared_uzo::db

namespace zedevared_uzo::db {
namespace {

TEST(DatabaseSlotTest, DetachThatCannotOpenItsPlaceholderLeavesTheDatabaseUsable) {
  auto connection = open_connection(":memory:");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  DatabaseSlot slot(std::move(*connection));
  // Every further allocation of the library fails, so no placeholder opens.
  sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1);
  Status detached = close_live_database(slot);
  // Zero lifts the limit again. It applies to the whole process, so it has to go before the first
  // ASSERT, which could leave the test and starve the later ones.
  sqlite3_hard_heap_limit64(0);
  ASSERT_FALSE(detached);
  EXPECT_FALSE(slot.is_restoring());
  auto count = with_database(slot, [](Connection& c) { return c.query_int64("SELECT count(*) FROM t"); });
  ASSERT_TRUE(count) << to_string(count.error());
  // The table exists only in this in-memory database, so finding its row shows that the original
  // connection was neither closed nor replaced.
  EXPECT_EQ(*count, 1);
}

}  // namespace
}  // namespace zedevared_uzo::db
