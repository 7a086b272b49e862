/*
 * Checks migrations by making a database of the current version, undoing its newer steps, adding
 * rows that the older version could hold, and opening it again, which migrates it. wind_back does
 * the undoing and migrated_from runs the whole round, closing the first connection before the
 * second opens. The last tests need no older version: they reopen a current database, make the
 * seeding fail halfway, and follow deletes through foreign keys and triggers.
 */
#include "db/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/clock.h"
#include "db/conversations.h"
#include "db/database.h"
#include "support/test_profile.h"

namespace zedevared_uzo::db {
namespace {

using zedevared_uzo::testing::TempDir;

std::string text(Connection& c, const std::string& sql) { return c.query_optional_text(sql)->value_or("<none>"); }
int64_t number(Connection& c, const std::string& sql) { return *c.query_int64(sql); }

// Winds a fresh database back to an older version, as an older program left it.
void wind_back(Connection& c, int version) {
  // Each block undoes one migration, newest first: version 5 undoes 7 and 6. Migration 2 has no
  // block because it changes rows, not the schema. The triggers go before the columns, because
  // SQLite refuses to drop a column that a trigger uses. A failed ASSERT leaves this helper but
  // not the test that called it.
  if (version < 7) {
    ASSERT_TRUE(c.execute_batch(
        "DROP TRIGGER chunks_count_insert; DROP TRIGGER chunks_count_delete; DROP TRIGGER chunks_count_update;"
        "ALTER TABLE documents DROP COLUMN chunk_count; ALTER TABLE documents DROP COLUMN embedded_count;"));
  }
  // Left in place, the index would make kMigration6 fail on reopening, as its CREATE INDEX has no
  // IF NOT EXISTS.
  if (version < 6) {
    ASSERT_TRUE(c.execute_batch("DROP INDEX idx_chunks_pending;"));
  }
  if (version < 5) {
    ASSERT_TRUE(c.execute_batch("ALTER TABLE messages DROP COLUMN cut; ALTER TABLE messages DROP COLUMN web_failed;"));
  }
  if (version < 4) {
    ASSERT_TRUE(c.execute_batch("ALTER TABLE messages DROP COLUMN web_query;"));
  }
  if (version < 3) {
    ASSERT_TRUE(c.execute_batch("ALTER TABLE conversations DROP COLUMN web_search;"));
  }
  ASSERT_TRUE(c.execute_batch("PRAGMA user_version = " + std::to_string(version) + ";"));
}

TEST(MigrationTest, VersionOneRenamesTheGeneralPresetAndAddsColumns) {
  TempDir dir;
  const auto path = dir / "old.db";
  {
    auto c = open_plaintext_database(path);
    ASSERT_TRUE(c);
    wind_back(*c, 1);
    // The old name stands in the prompt twice, so replacing just the first would show. updated_at
    // = 5 makes the migration's own time visible, and the deleted docs row would reappear if the
    // presets were seeded again.
    ASSERT_TRUE(
        c->execute_batch("UPDATE assistants SET name = 'سرف', updated_at = 5, "
                         "system_prompt = 'أنت «سرف»، مساعد. «سرف» يجيب.' WHERE id = 'sorvi';"
                         "DELETE FROM assistants WHERE id = 'docs';"
                         "INSERT INTO conversations (id, created_at, updated_at) VALUES ('c1', 1, 1);"));
  }
  // In whole seconds, because the migration writes strftime's seconds times 1000. Started at 1700
  // ms, it may write 1000: as milliseconds that looks earlier, as seconds 1 >= 1 holds.
  const int64_t before_s = now_unix_ms() / 1000;
  auto c = open_plaintext_database(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(number(*c, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(text(*c, "SELECT name FROM assistants WHERE id = 'sorvi'"), "سورفي");
  EXPECT_EQ(text(*c, "SELECT system_prompt FROM assistants WHERE id = 'sorvi'"), "أنت «سورفي»، مساعد. «سورفي» يجيب.");
  const int64_t updated = number(*c, "SELECT updated_at FROM assistants WHERE id = 'sorvi'");
  EXPECT_EQ(updated % 1000, 0);
  EXPECT_GE(updated / 1000, before_s);
  // No preset is inserted into a database that had a schema.
  EXPECT_EQ(number(*c, "SELECT count(*) FROM assistants"), 4);
  EXPECT_EQ(number(*c, "SELECT web_search FROM conversations WHERE id = 'c1'"), 0);
}

// A database at `path` wound back to `version`, with `rows` added, opened
// again (and so migrated).
Result<Connection> migrated_from(const std::filesystem::path& path, int version, const std::string& rows) {
  {
    auto c = open_plaintext_database(path);
    if (!c) return c;
    // A failure inside wind_back is recorded by gtest but does not stop this function; the other
    // failures here are returned as the error.
    wind_back(*c, version);
    // These rows meet the older schema, so they may not name a column that a later migration adds.
    RZ_CHECK(c->execute_batch(rows));
  }
  return open_plaintext_database(path);
}

TEST(MigrationTest, VersionTwoGetsOnlyTheNewColumns) {
  TempDir dir;
  // The old name and updated_at = 5 would both change if step 2 ran. The conversation and the
  // message are there to receive the new columns' defaults.
  auto c = migrated_from(
      dir / "v2.db", 2,
      "UPDATE assistants SET name = 'سرف', updated_at = 5 WHERE id = 'sorvi';"
      "INSERT INTO conversations (id, created_at, updated_at) VALUES ('c1', 1, 1);"
      "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('m1', 'c1', 'user', 'hi', 2);");
  ASSERT_TRUE(c);
  EXPECT_EQ(number(*c, "PRAGMA user_version"), kSchemaVersion);
  // Migration 2 did not run again.
  EXPECT_EQ(text(*c, "SELECT name FROM assistants WHERE id = 'sorvi'"), "سرف");
  EXPECT_EQ(number(*c, "SELECT updated_at FROM assistants WHERE id = 'sorvi'"), 5);
  EXPECT_EQ(number(*c, "SELECT web_search FROM conversations"), 0);
  EXPECT_EQ(number(*c, "SELECT web_query IS NULL FROM messages"), 1);
  EXPECT_EQ(number(*c, "SELECT cut + web_failed FROM messages"), 0);
}

// A message stored by a version without the reply marks reads as unmarked.
TEST(MigrationTest, VersionFourGetsTheReplyMarks) {
  TempDir dir;
  auto c = migrated_from(dir / "v4.db", 4,
                         "INSERT INTO conversations (id, created_at, updated_at) VALUES ('c1', 1, 1);"
                         "INSERT INTO messages (id, conversation_id, role, content, web_query, created_at) "
                         "VALUES ('m1', 'c1', 'assistant', 'hi', 'q', 2);");
  ASSERT_TRUE(c);
  EXPECT_EQ(number(*c, "PRAGMA user_version"), kSchemaVersion);
  auto listed = list_messages(*c, "c1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].web_query, "q");
  EXPECT_FALSE((*listed)[0].marks.cut);
  EXPECT_FALSE((*listed)[0].marks.web_failed);
}

TEST(MigrationTest, VersionFiveGetsTheIndexOfChunksWithoutAVector) {
  TempDir dir;
  auto c = migrated_from(
      dir / "v5.db", 5,
      "INSERT INTO documents (id, name, path, mime, status, created_at) VALUES ('d1', 'a', '/a', 'text/plain', "
      "'ready', 1);"
      "INSERT INTO chunks (document_id, ord, content, embedding) VALUES ('d1', 0, 'done', x'0000803f'),"
      " ('d1', 1, 'waiting', NULL), ('d1', 2, 'waiting too', NULL);");
  ASSERT_TRUE(c);
  EXPECT_EQ(number(*c, "PRAGMA user_version"), kSchemaVersion);
  // The index holds exactly the chunks without a vector, and a stored vector
  // takes its chunk out.
  const std::string pending = "SELECT group_concat(content, '|') FROM chunks INDEXED BY idx_chunks_pending "
                              "WHERE document_id = 'd1' AND embedding IS NULL";
  // INDEXED BY makes the query fail when that index is missing or cannot serve it. A partial index
  // can serve this one because the WHERE repeats embedding IS NULL.
  EXPECT_EQ(text(*c, pending), "waiting|waiting too");
  ASSERT_TRUE(c->execute_batch("UPDATE chunks SET embedding = x'00000000' WHERE ord = 1;"));
  EXPECT_EQ(text(*c, pending), "waiting too");
}

// The counts of a document's chunks and of its chunks with a vector live on
// its row: counted once for a database of an older version, then kept by
// every write of a chunk.
TEST(MigrationTest, VersionSixGetsTheChunkCountsKeptOnEachDocument) {
  TempDir dir;
  // d1 enters with one vector in three chunks, so 3/1; d2 has no chunks, and COUNT gives it 0
  // rather than NULL.
  auto c = migrated_from(
      dir / "v6.db", 6,
      "INSERT INTO documents (id, name, path, mime, status, created_at) VALUES"
      " ('d1', 'a', '/a', 'text/plain', 'ready', 1), ('d2', 'b', '/b', 'text/plain', 'error', 2);"
      "INSERT INTO chunks (document_id, ord, content, embedding) VALUES ('d1', 0, 'one', x'0000803f'),"
      " ('d1', 1, 'two', NULL), ('d1', 2, 'three', NULL);");
  ASSERT_TRUE(c);
  EXPECT_EQ(number(*c, "PRAGMA user_version"), kSchemaVersion);
  const auto counts = [&](const std::string& id) -> std::string {
    auto query = c->prepare_cached("SELECT chunk_count || '/' || embedded_count FROM documents WHERE id = ?1");
    if (!query || !query->bind_text(1, id) || !query->step().value_or(false)) return "<none>";
    return query->column_text(0).value_or("<none>");
  };
  EXPECT_EQ(counts("d1"), "3/1");
  EXPECT_EQ(counts("d2"), "0/0");
  struct Case {
    const char* write;
    const char* d1;
    const char* d2;
  };
  // The cases build on one another. Chunk 0 already has a vector, so overwriting it subtracts 1/1
  // and adds 1/1; moving it to d2 turns 4/2 and 0/0 into 3/1 and 1/1. Deleting ord 0 and 1 later
  // takes a chunk with a vector from d2 and one without from d1.
  for (const auto& [write, d1, d2] : {
           Case{"INSERT INTO chunks (document_id, ord, content) VALUES ('d1', 3, 'four')", "4/1", "0/0"},
           Case{"UPDATE chunks SET embedding = x'00000040' WHERE embedding IS NULL", "4/4", "0/0"},
           Case{"UPDATE chunks SET embedding = x'00004040' WHERE ord = 0", "4/4", "0/0"},
           Case{"UPDATE chunks SET embedding = NULL WHERE ord IN (1, 2)", "4/2", "0/0"},
           Case{"UPDATE chunks SET document_id = 'd2' WHERE ord = 0", "3/1", "1/1"},
           Case{"INSERT INTO chunks (document_id, ord, content, embedding) VALUES ('d2', 5, 'v', x'0000803f')",
                "3/1", "2/2"},
           Case{"DELETE FROM chunks WHERE ord IN (0, 1)", "2/1", "1/1"},
           Case{"DELETE FROM documents WHERE id = 'd2'", "2/1", "<none>"},
       }) {
    SCOPED_TRACE(write);
    ASSERT_TRUE(c->execute_batch(std::string(write) + ";"));
    EXPECT_EQ(counts("d1"), d1);
    EXPECT_EQ(counts("d2"), d2);
    EXPECT_EQ(counts("d1"), text(*c, "SELECT COUNT(*) || '/' || COUNT(embedding) FROM chunks WHERE document_id = 'd1'"));
  }
  // Run again over its own columns and triggers (the version set back), the
  // migration counts afresh and keeps one trigger of each kind.
  ASSERT_TRUE(c->execute_batch("UPDATE documents SET chunk_count = 9, embedded_count = 9; PRAGMA user_version = 6;"));
  c = open_plaintext_database(dir / "v6.db");
  ASSERT_TRUE(c);
  EXPECT_EQ(number(*c, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(counts("d1"), "2/1");
  // With a second insert trigger this one chunk would count twice and give 4/1.
  ASSERT_TRUE(c->execute_batch("INSERT INTO chunks (document_id, ord, content) VALUES ('d1', 6, 'six');"));
  EXPECT_EQ(counts("d1"), "3/1");
}

TEST(MigrationTest, CurrentDatabaseRunsNothing) {
  TempDir dir;
  const auto path = dir / "current.db";
  {
    auto c = open_plaintext_database(path);
    ASSERT_TRUE(c);
    // Seeding again would bring writer back, so the 4 below shows that reopening did not seed.
    ASSERT_TRUE(c->execute_batch("DELETE FROM assistants WHERE id = 'writer';"));
  }
  auto c = open_plaintext_database(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(number(*c, "SELECT count(*) FROM assistants"), 4);
}

// SQLite calls this while it compiles a statement, so the INSERT of insert_presets fails when
// prepared. CREATE TABLE passes, because its inserts go to the schema table. For some actions the
// name is null, hence the check before the string_view is built.
int deny_assistant_inserts(void*, int action, const char* table, const char*, const char*, const char*) {
  return action == SQLITE_INSERT && table != nullptr && std::string_view(table) == "assistants" ? SQLITE_DENY
                                                                                                : SQLITE_OK;
}

TEST(MigrationTest, SchemaNeverCommitsWithoutItsPresets) {
  TempDir dir;
  const auto path = dir / "interrupted.db";
  {
    // open_connection leaves the schema alone, so the authorizer can be set first;
    // open_plaintext_database would already have migrated.
    auto c = open_connection(path);
    ASSERT_TRUE(c);
    // Fault injection: the seeding fails after the tables were created.
    sqlite3_set_authorizer(c->handle(), &deny_assistant_inserts, nullptr);
    auto migrated = migrate_database(*c);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(error_kind_name(migrated.error()), "db");
  }
  {
    // Opened without migrating, to see what the failure left on disk: the CREATEs and user_version
    // were rolled back with the seeding.
    auto c = open_connection(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(number(*c, "PRAGMA user_version"), 0);
    EXPECT_EQ(number(*c, "SELECT count(*) FROM sqlite_master"), 0);
  }
  auto c = open_plaintext_database(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(number(*c, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(number(*c, "SELECT count(*) FROM assistants WHERE is_preset = 1"), 5);
}

TEST(SchemaTest, DeletesCascadeToChunksAndTheirFullTextRows) {
  TempDir dir;
  auto c = open_plaintext_database(dir / "cascade.db");
  ASSERT_TRUE(c);
  // One document belongs to the assistant, one to c1 and one to c2, so each delete below takes a
  // different one. The text rows are inserted by hand with rowid = chunks.id, the id by which the
  // delete trigger finds them.
  ASSERT_TRUE(c->execute_batch(R"sql(
    INSERT INTO assistants (id, name, created_at, updated_at) VALUES ('a1', 'A', 1, 1);
    INSERT INTO conversations (id, assistant_id, created_at, updated_at) VALUES ('c1', 'a1', 1, 1), ('c2', NULL, 1, 1);
    INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('m1', 'c1', 'user', 'x', 1);
    INSERT INTO documents (id, name, path, mime, assistant_id, conversation_id, created_at) VALUES
      ('d-assistant', 'a', '/a', 'text/plain', 'a1', NULL, 1),
      ('d-conv', 'b', '/b', 'text/plain', NULL, 'c1', 1),
      ('d-alone', 'c', '/c', 'text/plain', NULL, 'c2', 1);
    INSERT INTO chunks (document_id, ord, content) VALUES
      ('d-assistant', 0, 'one'), ('d-conv', 0, 'two'), ('d-alone', 0, 'three'), ('d-alone', 1, 'four');
    INSERT INTO chunks_fts (rowid, content_norm) SELECT id, content FROM chunks;
  )sql"));
  ASSERT_TRUE(c->execute_batch("DELETE FROM documents WHERE id = 'd-alone';"));
  EXPECT_EQ(number(*c, "SELECT count(*) FROM chunks"), 2);
  EXPECT_EQ(number(*c, "SELECT count(*) FROM chunks_fts"), 2);

  // Takes m1 and d-conv with its chunk two, which leaves d-assistant and its chunk one.
  ASSERT_TRUE(c->execute_batch("DELETE FROM conversations WHERE id = 'c1';"));
  EXPECT_EQ(number(*c, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(number(*c, "SELECT count(*) FROM documents"), 1);
  EXPECT_EQ(text(*c, "SELECT group_concat(content_norm) FROM chunks_fts"), "one");

  // c1 is gone, so c3 now refers to the assistant. The two references differ: the conversation
  // stays with a NULL assistant_id, while d-assistant goes with its chunk and text row.
  ASSERT_TRUE(
      c->execute_batch("INSERT INTO conversations (id, assistant_id, created_at, updated_at) VALUES ('c3', 'a1', 1, 1);"
                       "DELETE FROM assistants WHERE id = 'a1';"));
  EXPECT_EQ(number(*c, "SELECT assistant_id IS NULL FROM conversations WHERE id = 'c3'"), 1);
  EXPECT_EQ(number(*c, "SELECT count(*) FROM documents"), 0);
  EXPECT_EQ(number(*c, "SELECT count(*) FROM chunks_fts"), 0);
}

}  // namespace
}  // namespace zedevared_uzo::db
