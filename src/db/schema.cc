/*
 * Carries a SQLite database forward in numbered steps from the version stored in its user_version
 * to kSchemaVersion, and seeds the assistants of a new one. migrate_database reads that version
 * once, then passes the texts of kMigrations in ascending order to run_migration, which adds
 * missing columns from kAddedColumns, runs the text and stores the step's number in one
 * transaction. A failed step leaves the number before it, so the next call resumes there. Editing
 * an old text does not reach databases already past it, so a schema change belongs in a new step.
 */
#include "db/schema.h"

#include <string>

#include "core/clock.h"

namespace zedevared_uzo::db {

namespace {

// chunks_fts has no foreign key: its rows pair with chunks by rowid = chunks.id, and no trigger
// here fills it, so the text row needs an insert of its own. The delete trigger also fires for
// chunks removed by a cascade, so deleting a conversation clears its documents, their chunks and
// their text rows. The cascades need foreign keys enabled on the connection.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE assistants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  system_prompt TEXT NOT NULL DEFAULT '',
  model_id TEXT,
  temperature REAL NOT NULL DEFAULT 0.7,
  top_p REAL NOT NULL DEFAULT 0.9,
  max_tokens INTEGER NOT NULL DEFAULT 1024,
  use_knowledge INTEGER NOT NULL DEFAULT 0,
  tools TEXT NOT NULL DEFAULT '[]',
  is_preset INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 100,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  assistant_id TEXT REFERENCES assistants(id) ON DELETE SET NULL,
  model_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_conversations_updated ON conversations(updated_at DESC);
CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  reasoning TEXT,
  citations TEXT,
  tokens_per_sec REAL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_messages_conv ON messages(conversation_id, created_at);
CREATE TABLE documents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  mime TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  assistant_id TEXT REFERENCES assistants(id) ON DELETE CASCADE,
  conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  ord INTEGER NOT NULL,
  page INTEGER,
  content TEXT NOT NULL,
  embedding BLOB
);
CREATE INDEX idx_chunks_doc ON chunks(document_id);
CREATE VIRTUAL TABLE chunks_fts USING fts5(content_norm, tokenize = 'unicode61 remove_diacritics 2');
CREATE TRIGGER chunks_after_delete AFTER DELETE ON chunks BEGIN
  DELETE FROM chunks_fts WHERE rowid = old.id;
END;
)sql";

// The general preset's older name, in its name and inside its prompt.
constexpr std::string_view kMigration2 = R"sql(
UPDATE assistants SET
  name = CASE WHEN name = 'سرف' THEN 'سورفي' ELSE name END,
  system_prompt = REPLACE(system_prompt, '«سرف»', '«سورفي»'),
  updated_at = CAST(strftime('%s','now') AS INTEGER) * 1000
WHERE id = 'sorvi' AND (name = 'سرف' OR instr(system_prompt, '«سرف»') > 0);
)sql";

// SQLite accepts a NOT NULL column on an existing table only with a non-null default, which rows
// already stored then read: older conversations get 0.
constexpr std::string_view kMigration3 = "ALTER TABLE conversations ADD COLUMN web_search INTEGER NOT NULL DEFAULT 0;";
constexpr std::string_view kMigration4 = "ALTER TABLE messages ADD COLUMN web_query TEXT;";
// The marks of a reply: cut short, and a web search that found nothing.
constexpr std::string_view kMigration5 =
    "ALTER TABLE messages ADD COLUMN cut INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE messages ADD COLUMN web_failed INTEGER NOT NULL DEFAULT 0;";
// The chunks still waiting for a vector, by document: the embedding pass
// finds its next batch in a short range of this index instead of walking
// past every chunk already embedded. A stored vector leaves the index.
constexpr std::string_view kMigration6 =
    "CREATE INDEX idx_chunks_pending ON chunks(document_id) WHERE embedding IS NULL;";

// Each document's counts of chunks and of chunks with a vector, kept on its
// row by triggers on every insert, vector write and delete of a chunk, so
// that listing documents reads one row per document however many chunks
// they have. Existing rows are counted here; the columns come from
// kAddedColumns, and a database that has them or the triggers already (its
// version set back) is counted again without harm.
constexpr std::string_view kMigration7 = R"sql(
UPDATE documents SET
  chunk_count = (SELECT COUNT(*) FROM chunks c WHERE c.document_id = documents.id),
  embedded_count = (SELECT COUNT(*) FROM chunks c WHERE c.document_id = documents.id AND c.embedding IS NOT NULL);
CREATE TRIGGER IF NOT EXISTS chunks_count_insert AFTER INSERT ON chunks BEGIN
  UPDATE documents SET chunk_count = chunk_count + 1, embedded_count = embedded_count + (new.embedding IS NOT NULL)
    WHERE id = new.document_id;
END;
CREATE TRIGGER IF NOT EXISTS chunks_count_delete AFTER DELETE ON chunks BEGIN
  UPDATE documents SET chunk_count = chunk_count - 1, embedded_count = embedded_count - (old.embedding IS NOT NULL)
    WHERE id = old.document_id;
END;
CREATE TRIGGER IF NOT EXISTS chunks_count_update AFTER UPDATE OF document_id, embedding ON chunks BEGIN
  UPDATE documents SET chunk_count = chunk_count - 1, embedded_count = embedded_count - (old.embedding IS NOT NULL)
    WHERE id = old.document_id;
  UPDATE documents SET chunk_count = chunk_count + 1, embedded_count = embedded_count + (new.embedding IS NOT NULL)
    WHERE id = new.document_id;
END;
)sql";

// Columns a migration adds before its statements run, each only when the
// table lacks it.
struct AddedColumn {
  int64_t migration;
  // Table and column are bound as values for the lookup but spliced into the ALTER, which takes no
  // parameters, so they must be plain names that need no quoting.
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};
// Kept out of kMigration7 because SQLite has no ADD COLUMN IF NOT EXISTS, yet its UPDATE needs
// them in place. The default 0 is where the triggers start counting for a document inserted later.
constexpr std::array<AddedColumn, 2> kAddedColumns = {{
    {7, "documents", "chunk_count", "INTEGER NOT NULL DEFAULT 0"},
    {7, "documents", "embedded_count", "INTEGER NOT NULL DEFAULT 0"},
}};

// Migration n sits at index n - 1. The size has to match kSchemaVersion, since migrate_database
// indexes up to kSchemaVersion - 1, so a new step raises both.
constexpr std::array<std::string_view, 7> kMigrations = {kMigration1, kMigration2, kMigration3, kMigration4,
                                                         kMigration5, kMigration6, kMigration7};

// Names columns of kMigration1 alone, because it runs before later steps add theirs. A row whose
// id exists is kept as it is, and ?9 fills both timestamps.
constexpr std::string_view kInsertPreset =
    "INSERT OR IGNORE INTO assistants (id, name, description, avatar, system_prompt, temperature, use_knowledge, "
    "is_preset, sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?9, ?9)";

Status insert_presets(Connection& connection) {
  const int64_t now = now_unix_ms();
  for (size_t i = 0; i < kPresetAssistants.size(); ++i) {
    const PresetAssistant& preset = kPresetAssistants[i];
    Statement stmt = RZ_TRY(connection.prepare_cached(kInsertPreset));
    RZ_CHECK(stmt.bind_text(1, preset.id));
    RZ_CHECK(stmt.bind_text(2, preset.name));
    RZ_CHECK(stmt.bind_text(3, preset.description));
    RZ_CHECK(stmt.bind_text(4, preset.avatar));
    RZ_CHECK(stmt.bind_text(5, preset.system_prompt));
    RZ_CHECK(stmt.bind_double(6, preset.temperature));
    RZ_CHECK(stmt.bind_int64(7, preset.use_knowledge ? 1 : 0));
    // The array index becomes sort_order, 0 for sorvi up to 4 for docs, below the default 100 of
    // an assistant stored without one.
    RZ_CHECK(stmt.bind_int64(8, static_cast<int64_t>(i)));
    RZ_CHECK(stmt.bind_int64(9, now));
    RZ_CHECK(stmt.run());
  }
  return {};
}

// Runs one migration in its own transaction; seeds the presets inside it
// when asked. Rolls back on failure.
Status run_migration(Connection& connection, int64_t number, std::string_view sql, bool seed_presets) {
  // The lambda collects the early returns of RZ_TRY and RZ_CHECK, so that a failure at whichever
  // step reaches the single rollback below.
  auto body = [&]() -> Status {
    RZ_CHECK(connection.execute_batch("BEGIN;"));
    for (const AddedColumn& added : kAddedColumns) {
      if (added.migration != number) continue;
      Statement has = RZ_TRY(connection.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2"));
      RZ_CHECK(has.bind_text(1, added.table));
      RZ_CHECK(has.bind_text(2, added.column));
      // COUNT(*) yields one row, holding 1 when the column is there. Adding it again would fail as
      // a duplicate and block the step.
      if (RZ_TRY(has.step()) && has.column_int64(0) > 0) continue;
      RZ_CHECK(connection.execute_batch("ALTER TABLE " + std::string(added.table) + " ADD COLUMN " +
                                        std::string(added.column) + " " + std::string(added.definition) + ";"));
    }
    RZ_CHECK(connection.execute_batch(std::string(sql) + " PRAGMA user_version = " + std::to_string(number) + ";"));
    if (seed_presets) RZ_CHECK(insert_presets(connection));
    return connection.execute_batch("COMMIT;");
  };
  Status outcome = body();
  // BEGIN itself may have failed, or SQLite may have rolled back by itself after a severe error;
  // ROLLBACK would then fail too. A failed COMMIT can leave the transaction open, and it is closed
  // here. The rollback's result is dropped so that the caller gets the first error.
  if (!outcome && connection.in_transaction()) (void)connection.execute_batch("ROLLBACK;");
  return outcome;
}

}  // namespace

// The ids are keys that migrations rely on, as kMigration2 does on sorvi. A changed entry reaches
// databases created afterwards; rows already seeded need an UPDATE in a new step.
const std::array<PresetAssistant, 5> kPresetAssistants = {{
    {"sorvi", "سورفي", "مساعد عام للأسئلة اليومية والكتابة والتفكير.", "✨",
     "أنت «سورفي»، مساعد ذكي يعمل محلياً على جهاز المستخدم دون إنترنت. أجب بالعربية الفصحى الواضحة افتراضياً، وإذا كتب "
     "المستخدم بلهجة خليجية فجاره بها بأسلوب طبيعي. إذا كتب المستخدم بلغة أخرى فأجب بلغته. كن دقيقاً ومختصراً، واستخدم "
     "تنسيق Markdown عند الحاجة. إذا لم تكن متأكداً من معلومة فصرّح بذلك ولا تختلق.",
     0.7, false},
    {"proofreader", "المدقق اللغوي", "يصحح الأخطاء الإملائية والنحوية ويحسّن الصياغة.", "📝",
     "أنت مدقق لغوي عربي محترف. عند تلقي نص: ١) أعد كتابة النص مصححاً إملائياً ونحوياً مع الحفاظ على معناه وأسلوب كاتبه. "
     "٢) ثم اذكر قائمة مختصرة بأهم التصحيحات وسببها. لا تضف معلومات جديدة إلى النص.",
     0.2, false},
    {"translator", "المترجم", "ترجمة دقيقة بين العربية والإنجليزية.", "🌐",
     "أنت مترجم محترف بين العربية والإنجليزية. إذا كان النص بالعربية فترجمه إلى الإنجليزية، وإذا كان بالإنجليزية "
     "فترجمه إلى العربية الفصحى. حافظ على المعنى والنبرة والمصطلحات التقنية، وأعد الترجمة فقط دون شرح إلا إذا طُلب منك.",
     0.2, false},
    {"writer", "كاتب المحتوى", "يكتب منشورات وإعلانات ورسائل تسويقية للجمهور الخليجي.", "🖋️",
     "أنت كاتب محتوى تسويقي يفهم الجمهور الخليجي والسعودي. اكتب نصوصاً جذابة وواضحة ومناسبة ثقافياً. اسأل عن الجمهور "
     "والمنصة والنبرة إذا لم تكن واضحة. استخدم الفصحى المبسطة افتراضياً، واللهجة الخليجية إذا طلبها المستخدم.",
     0.8, false},
    {"docs", "مساعد المستندات", "يجيب من ملفاتك المرفقة مع ذكر المصادر.", "📚",
     "أنت مساعد يجيب عن الأسئلة اعتماداً على المستندات التي يزودك بها المستخدم. اعتمد على المقتطفات المرفقة فقط، واذكر "
     "رقم المصدر بين قوسين مربعين مثل [1]. إذا لم تجد الإجابة في المستندات فقل ذلك بوضوح.",
     0.3, true},
}};

Status migrate_database(Connection& connection) {
  // Read before the loop and not refreshed: at version 5 the loop skips 1 to 5 and runs 6 and 7. A
  // version above kSchemaVersion runs nothing and returns success.
  const int64_t version = RZ_TRY(connection.query_int64("PRAGMA user_version"));
  for (int64_t number = 1; number <= kSchemaVersion; ++number) {
    if (version >= number) continue;
    // From version 1 on the seeding is skipped, so a deleted preset does not come back. In a new
    // database kMigration2 finds nothing to rename, because the array already holds the newer
    // name.
    const bool seed_presets = number == 1 && version == 0;
    RZ_CHECK(run_migration(connection, number, kMigrations[static_cast<size_t>(number - 1)], seed_presets));
  }
  return {};
}

}  // namespace zedevared_uzo::db
