/*
 * Builds small plaintext databases in temporary folders and checks that sealing one gives an
 * encrypted copy with the same contents, that content fingerprints notice a one-character edit,
 * and that failures come back as texts. The path refusal for the production profile and the file
 * digest are checked on their own, without a database. The database tests share one fixture
 * builder, and the sealing test repeats its row counts as literals, so the two must change
 * together.
 */
#include "db/seal.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/privacy_support.h"
#include "db/schema.h"
#include "support/test_profile.h"
#include "support/test_values.h"

namespace zedevared_uzo::db {
namespace {

namespace fs = std::filesystem;
using zedevared_uzo::testing::key_of;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

// A plaintext database with 3 conversations, 10 messages, 2 documents and
// 40 chunks with their full-text rows; one preset was deleted by the user.
void make_fixture(const fs::path& path) {
  auto c = open_plaintext_database(path);
  // ASSERT macros need a void function, so the helper returns nothing; a failure here marks the
  // test as failed but returns only from the helper.
  ASSERT_TRUE(c);
  // The delete leaves the 4 assistants expected later; a copy that seeded the presets afresh would
  // show a different count.
  std::string sql = "DELETE FROM assistants WHERE id = 'writer';";
  for (int i = 0; i < 3; ++i) {
    sql += "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c" + std::to_string(i) +
           "', 'محادثة', 1, 1);";
  }
  // The remainder spreads the messages: c0 gets m0, m3, m6 and m9, while c1 and c2 get three each.
  for (int i = 0; i < 10; ++i) {
    sql += "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('m" + std::to_string(i) +
           "', 'c" + std::to_string(i % 3) + "', 'user', 'رسالة " + std::to_string(i) + "', " + std::to_string(i) +
           ");";
  }
  sql +=
      "INSERT INTO documents (id, name, path, mime, conversation_id, created_at) VALUES "
      "('d0', 'a.txt', '/a.txt', 'text/plain', 'c0', 1), ('d1', 'b.txt', '/b.txt', 'text/plain', 'c1', 1);";
  // Even numbers go to d0 and odd ones to d1, 20 chunks each; the 16-byte blob has the size of
  // four float32 values.
  for (int i = 0; i < 40; ++i) {
    sql += "INSERT INTO chunks (document_id, ord, content, embedding) VALUES ('d" + std::to_string(i % 2) + "', " +
           std::to_string(i) + ", 'مقطع " + std::to_string(i) + "', zeroblob(16));";
  }
  // Runs after the chunks exist and reuses their ids as rowids, so each full-text row belongs to
  // the chunk with the same id.
  sql += "INSERT INTO chunks_fts (rowid, content_norm) SELECT id, content FROM chunks;";
  sql += "INSERT INTO settings VALUES ('language', 'en');";
  ASSERT_TRUE(c->execute_batch(sql));
}

TEST(SealTest, SealedCopyKeepsEveryRowAndOpensOnlyWithTheKey) {
  TempDir dir;
  const fs::path source = dir / "staged.db";
  // An apostrophe ends a single-quoted SQL string unless it is doubled, so this folder name also
  // exercises how the path reaches any SQL.
  const fs::path destination = dir / "O'Neil" / "rizuzavov.db";
  fs::create_directories(destination.parent_path());
  make_fixture(source);
  const auto source_digest = file_digest_hex(source);
  ASSERT_TRUE(source_digest);

  const DatabaseKey key = key_of(0x5a);
  auto sealed = seal_plaintext_database(source, destination, key);
  ASSERT_TRUE(sealed) << sealed.error();
  // Compared before the source is opened again below, so a change made by that later open cannot
  // be mistaken for one made by sealing.
  EXPECT_EQ(*file_digest_hex(source), *source_digest);
  EXPECT_EQ(*probe_database_file(destination), DatabaseFileKind::kOther);

  auto plain_connection = open_plaintext_database(source);
  ASSERT_TRUE(plain_connection);
  DatabaseSlot plain(std::move(*plain_connection));
  auto sealed_connection = open_encrypted_database(destination, key);
  ASSERT_TRUE(sealed_connection);
  DatabaseSlot encrypted(std::move(*sealed_connection));

  const auto counts = table_row_counts(encrypted);
  ASSERT_TRUE(counts);
  // The maps are compared whole, so a missing or an extra table fails as surely as a wrong count.
  const std::map<std::string, int64_t> expected = {{"assistants", 4},    {"chunks", 40},   {"chunks_fts", 40},
                                                   {"conversations", 3}, {"documents", 2}, {"messages", 10},
                                                   {"settings", 1}};
  EXPECT_EQ(*counts, expected);
  EXPECT_EQ(*table_row_counts(plain), expected);
  EXPECT_EQ(*content_fingerprints(encrypted), *content_fingerprints(plain));
  EXPECT_TRUE(check_integrity(encrypted));
  // The schema version lives in the database header, not in a row, so neither the counts nor the
  // fingerprints stand in for this check.
  auto version = with_database(encrypted, [](Connection& c) { return c.query_int64("PRAGMA user_version"); });
  EXPECT_EQ(*version, kSchemaVersion);
  // The full-text index answers in the copy.
  auto match = with_database(encrypted, [](Connection& c) {
    // Each of the 40 chunk texts holds this word before its number, so a full count shows that the
    // index finds terms and does not merely hold rows.
    return c.query_int64("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'مقطع'");
  });
  EXPECT_EQ(*match, 40);

  // A missing key and a wrong one must give the same error kind.
  auto without_key = open_plaintext_database(destination);
  ASSERT_FALSE(without_key);
  EXPECT_EQ(error_kind_name(without_key.error()), "database_key");
  auto wrong_key = open_encrypted_database(destination, key_of(0x5b));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(error_kind_name(wrong_key.error()), "database_key");
}

TEST(SealTest, FingerprintsFollowContentAndBoundaries) {
  TempDir dir;
  // Two files built separately from the same statements must agree, so the fingerprint cannot
  // depend on the file's path.
  make_fixture(dir / "a.db");
  make_fixture(dir / "b.db");
  DatabaseSlot a(std::move(*open_plaintext_database(dir / "a.db")));
  DatabaseSlot b(std::move(*open_plaintext_database(dir / "b.db")));
  EXPECT_EQ(*content_fingerprints(a), *content_fingerprints(b));
  // One trailing space in one chunk leaves the row counts equal, so only a fingerprint that covers
  // the text itself can tell the databases apart.
  ASSERT_TRUE(with_database(
      b, [](Connection& c) { return c.execute_batch("UPDATE chunks SET content = content || ' ' WHERE id = 40;"); }));
  EXPECT_NE(*content_fingerprints(a), *content_fingerprints(b));
}

TEST(SealTest, ExportFailureIsReported) {
  TempDir dir;
  make_fixture(dir / "staged.db");
  // The destination's folder is not created, so the export step fails; the expected prefix names
  // that step before the database's own text.
  auto sealed = seal_plaintext_database(dir / "staged.db", dir / "no-such-folder" / "rizuzavov.db", key_of(1));
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().starts_with("could not export into the encrypted database: database: ")) << sealed.error();

  auto encrypted_source = seal_plaintext_database(dir / "no-such-source" / "x.db", dir / "out.db", key_of(1));
  ASSERT_FALSE(encrypted_source);
}

TEST(SealTest, ProductionProfileIsNeverASealingTarget) {
  TempDir dir;
  const fs::path data_root = dir / "data";
  const fs::path production = data_root / "vod.ezovodado.zuz";
  fs::create_directories(production);
  // The path through "caches/.." folds to a file directly in the production folder, and "caches"
  // is never created, so the check must work for folders that do not exist. The data root itself
  // is allowed, because it contains the production folder rather than lying inside it.
  struct Case {
    fs::path path;
    bool refused;
  } cases[] = {
      {production, true},
      {production / "rizuzavov.db", true},
      {production / "caches" / ".." / "staged.db", true},
      {dir / "elsewhere" / "staged.db", false},
      {data_root, false},
  };
  for (const auto& c : cases) {
    auto outcome = refuse_migration_in_production_profile(c.path, data_root);
    EXPECT_EQ(!outcome, c.refused) << c.path;
    if (!outcome) {
      // The message quotes the path as it was given, with any ".." still in it.
      EXPECT_EQ(outcome.error(),
                "refusing to migrate " + c.path.string() + " because it is inside the production profile");
    }
  }
  // Without a data root nothing can show that the path lies outside the production profile, so the
  // answer is a refusal.
  auto unresolved = refuse_migration_in_production_profile(dir / "x.db", std::nullopt);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "the production profile could not be resolved, so migration was refused");
}

TEST(FileDigestTest, HashesWholeFileInBlocks) {
  TempDir dir;
  write_text(dir / "abc", "abc");
  EXPECT_EQ(*file_digest_hex(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one block: a million 'a's.
  write_text(dir / "million", std::string(1000000, 'a'));
  EXPECT_EQ(*file_digest_hex(dir / "million"), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  auto missing = file_digest_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace zedevared_uzo::db
