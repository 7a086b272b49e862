/*
 * Reads and writes document rows through prepared SQLite statements and looks after the FTS5 index
 * over their chunks. Removal can run in stages: mark_for_deletion detaches and marks rows in one
 * transaction, next_marked_document then yields one id at a time, and delete_marked_document
 * removes that row. The index can have its merges held back, resumed or run in steps, or
 * reset_search_index can swap it for a fresh one, after which drop_set_aside_search_index_step is
 * called until it returns false. RZ_TRY and RZ_CHECK leave the enclosing function on an error, so
 * functions that open a transaction run the fallible part in a lambda and roll back after it.
 */
#include "db/documents.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/clock.h"
#include "db/assistants.h"
#include "db/conversations.h"
#include "db/ids.h"

namespace zedevared_uzo::db {

Json to_json(const DocumentInfo& d) {
  Json out = Json::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["path"] = d.path;
  out["mime"] = d.mime;
  out["sizeBytes"] = d.size_bytes;
  out["assistantId"] = or_null(d.assistant_id);
  out["conversationId"] = or_null(d.conversation_id);
  out["status"] = d.status;
  out["error"] = or_null(d.error);
  out["chunkCount"] = d.chunk_count;
  out["embeddedCount"] = d.embedded_count;
  out["createdAt"] = d.created_at;
  return out;
}

// Columns are looked up by name because kDocumentSelect reads d.*, whose order follows the table.
// The first column that fails to read ends the mapping with its error, so no half-filled record is
// returned.
Result<DocumentInfo> map_document_row(const Row& row) {
  DocumentInfo d;
  d.id = RZ_TRY(row.text("id"));
  d.name = RZ_TRY(row.text("name"));
  d.path = RZ_TRY(row.text("path"));
  d.mime = RZ_TRY(row.text("mime"));
  d.size_bytes = RZ_TRY(row.integer("size_bytes"));
  d.assistant_id = RZ_TRY(row.optional_text("assistant_id"));
  d.conversation_id = RZ_TRY(row.optional_text("conversation_id"));
  d.status = RZ_TRY(row.text("status"));
  d.error = RZ_TRY(row.optional_text("error"));
  d.chunk_count = RZ_TRY(row.integer("chunk_count"));
  d.embedded_count = RZ_TRY(row.integer("embedded_count"));
  d.created_at = RZ_TRY(row.integer("created_at"));
  return d;
}

Result<ChunkInfo> map_chunk_row(const Row& row) {
  ChunkInfo c;
  c.id = RZ_TRY(row.integer("id"));
  c.document_id = RZ_TRY(row.text("document_id"));
  c.document_name = RZ_TRY(row.text("name"));
  c.page = RZ_TRY(row.optional_integer("page"));
  c.content = RZ_TRY(row.text("content"));
  return c;
}

Json serialize_document_list(const std::vector<DocumentInfo>& documents) {
  Json array = Json::array();
  for (const DocumentInfo& d : documents) array.push_back(to_json(d));
  return array;
}

// Checks run from the outside in: object, kind present, kind a string, kind known, then id. An
// unknown kind without an id is therefore reported as an unknown variant, not as a missing id.
Result<DocScope> doc_scope_from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "adjacently tagged enum DocScope"));
  const auto kind_it = value.find("kind");
  if (kind_it == value.end()) return fail(missing_field("kind"));
  if (!kind_it->is_string()) return fail(invalid_type(*kind_it, "variant identifier"));
  const std::string& kind = kind_it->get_ref<const std::string&>();
  const auto id_it = value.find("id");
  DocScope scope;
  if (kind == "all") {
    // With "all", an absent id and an explicit null both pass, while {"kind": "all", "id": "x"} is
    // an error instead of having its id ignored.
    if (id_it != value.end() && !id_it->is_null()) return fail(invalid_type(*id_it, "unit variant"));
    return scope;
  }
  if (kind == "assistant") {
    scope.kind = DocScope::Kind::kAssistant;
  } else if (kind == "conversation") {
    scope.kind = DocScope::Kind::kConversation;
  } else {
    return fail(
        AppError::json(fmt::format("unknown variant `{}`, expected one of `all`, `assistant`, `conversation`", kind)));
  }
  // Only absence is caught here; a null id is present and goes on to FieldReader::as_string.
  if (id_it == value.end()) return fail(missing_field("id"));
  scope.id = RZ_TRY(FieldReader::as_string(*id_it));
  return scope;
}

// Picks one of three fixed suffixes, so the statement cache sees at most three texts from here and
// the scope's id reaches SQL only as a bound value.
Result<std::vector<DocumentInfo>> list_documents(Connection& connection, const DocScope& scope) {
  // A document marked for deletion has no owner left, so only the list of
  // all documents needs to leave it out by its status.
  std::string_view suffix = " WHERE d.status != 'deleting' ORDER BY d.created_at DESC";
  if (scope.kind == DocScope::Kind::kAssistant) {
    suffix = " WHERE d.assistant_id = ?1 ORDER BY d.created_at DESC";
  } else if (scope.kind == DocScope::Kind::kConversation) {
    suffix = " WHERE d.conversation_id = ?1 ORDER BY d.created_at DESC";
  }
  Statement query = RZ_TRY(connection.prepare_cached(std::string(kDocumentSelect) + std::string(suffix)));
  // The text for all documents has no ?1, and SQLite rejects a bind to a parameter that does not
  // exist.
  if (scope.kind != DocScope::Kind::kAll) RZ_CHECK(query.bind_text(1, scope.id));
  return map_rows(query, map_document_row);
}

// Deletes whatever the status is, unlike delete_marked_document. A run that matches no row still
// succeeds.
Status delete_document(Connection& connection, std::string_view id) {
  Statement stmt = RZ_TRY(connection.prepare_cached("DELETE FROM documents WHERE id = ?1"));
  RZ_CHECK(stmt.bind_text(1, id));
  return stmt.run();
}

// Clears the owners before deleting the conversation or assistant, all under one write lock. An
// unknown target id marks nothing and gives 0, while a document that is already marked is matched
// and counted again.
Result<int64_t> mark_for_deletion(Connection& connection, const DeletionTarget& target) {
  using Kind = DeletionTarget::Kind;
  // The built-in assistant is never deleted, so its documents stay.
  if (target.kind == Kind::kAssistant && target.id == kDefaultAssistantId) return int64_t{0};
  // A column name cannot be a bound parameter, so it is formatted into the SQL; it comes only from
  // these three literals, never from the target.
  std::string_view which = "id";
  if (target.kind == Kind::kConversation) which = "conversation_id";
  if (target.kind == Kind::kAssistant) which = "assistant_id";
  RZ_CHECK(connection.execute_batch("BEGIN IMMEDIATE;"));
  const auto mark = [&]() -> Result<int64_t> {
    Statement stmt = RZ_TRY(connection.prepare_cached(
        fmt::format("UPDATE documents SET status = 'deleting', assistant_id = NULL, conversation_id = NULL"
                    " WHERE {} = ?1",
                    which)));
    RZ_CHECK(stmt.bind_text(1, target.id));
    RZ_CHECK(stmt.run());
    // Read straight after the UPDATE, since the owner's DELETE below would replace the
    // connection's change count.
    const int64_t marked = sqlite3_changes(connection.handle());
    // Must follow the UPDATE: by now no document refers to the owner, so deleting it cannot
    // cascade to the documents and their chunks inside this transaction.
    if (target.kind == Kind::kConversation) RZ_CHECK(delete_conversation(connection, target.id));
    if (target.kind == Kind::kAssistant) RZ_CHECK(delete_assistant(connection, target.id));
    RZ_CHECK(connection.execute_batch("COMMIT;"));
    return marked;
  };
  auto marked = mark();
  // SQLite ends the transaction by itself on some errors, so the rollback runs only while one is
  // still open. The first error is what the caller gets, not the rollback's result.
  if (!marked && connection.in_transaction()) (void)connection.execute_batch("ROLLBACK;");
  return marked;
}

// Without an ORDER BY the choice among marked rows is arbitrary. The same id comes back until its
// row is deleted, so a loop over this must delete before asking again.
Result<std::optional<std::string>> next_marked_document(Connection& connection) {
  return connection.query_optional_text("SELECT id FROM documents WHERE status = 'deleting' LIMIT 1");
}

// The status test sits in the DELETE itself, so no change of status can slip in between a check
// and the removal.
Status delete_marked_document(Connection& connection, std::string_view id) {
  Statement stmt = RZ_TRY(connection.prepare_cached("DELETE FROM documents WHERE id = ?1 AND status = 'deleting'"));
  RZ_CHECK(stmt.bind_text(1, id));
  return stmt.run();
}

Status remove_marked_documents(Connection& connection) {
  return connection.execute_batch("DELETE FROM documents WHERE status = 'deleting';");
}

// FTS5 takes settings as inserts into the index's own column, with the value in rank. An automerge
// of 0 turns off the merging done as part of writes; mark_interrupted_documents looks for exactly
// that stored 0 to tell that merges are still held back.
Status hold_back_search_index_merges(Connection& connection, int64_t crisis_segments) {
  return connection.execute_batch(
      "INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('automerge', 0);"
      " INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('crisismerge', " +
      std::to_string(crisis_segments) + ");");
}

// Writes an explicit 4, the FTS5 default for automerge, over the stored 0, so the start-up check
// for held-back merges no longer matches.
Status resume_search_index_merges(Connection& connection) {
  return connection.execute_batch(
      "INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('automerge', 4);"
      " INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('crisismerge', " +
      std::to_string(kSearchIndexDefaultCrisisSegments) + ");");
}

// Call once with whole set to begin a full merge, then with whole false until the result is false.
// Passing whole each time would keep starting the merge over.
Result<bool> merge_search_index_step(Connection& connection, bool whole) {
  // A negative page count puts every segment on one level and merges them;
  // a positive one carries an ongoing merge on. The merge did work when it
  // changed two rows or more.
  const int64_t before = sqlite3_total_changes64(connection.handle());
  Statement merge = RZ_TRY(connection.prepare_cached("INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('merge', ?1)"));
  // With the 64-page limit, whole binds -64 and a continuing step binds 64.
  RZ_CHECK(merge.bind_int64(1, whole ? -kSearchIndexMergePages : kSearchIndexMergePages));
  RZ_CHECK(merge.run());
  // The total is cumulative for the connection, so only the difference from the count taken before
  // the merge says anything about this step.
  return sqlite3_total_changes64(connection.handle()) - before >= 2;
}

namespace {

// The tables of the full-text index that hold its pages and the first term
// of each, and the names they take when set aside.
constexpr std::string_view kIndexPages = "chunks_fts_data";
constexpr std::string_view kIndexTerms = "chunks_fts_idx";
constexpr std::string_view kSetAsidePages = "search_index_pages_gone";
constexpr std::string_view kSetAsideTerms = "search_index_terms_gone";

Result<bool> table_exists(Connection& connection, std::string_view name) {
  Statement query = RZ_TRY(connection.prepare_cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  RZ_CHECK(query.bind_text(1, name));
  return query.step();
}

Result<std::string> table_sql(Connection& connection, std::string_view name) {
  Statement query = RZ_TRY(connection.prepare_cached("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  RZ_CHECK(query.bind_text(1, name));
  if (!RZ_TRY(query.step())) return fail(AppError::db(SQLITE_CORRUPT, "no table " + std::string(name)));
  return query.column_text(0);
}

// Renames the index's tables aside and makes them again empty, with the
// records of an empty index (taken from a new index in the temporary
// schema), then builds the index from the rows of its content table.
// Renaming in the older way leaves the triggers alone: the modern rename
// would parse them, and with them the index, while its tables are away.
Status set_aside_and_rebuild(Connection& connection) {
  // Both definitions are read before the rename, because afterwards sqlite_master holds them under
  // the set-aside names. Running the saved texts then creates empty tables under the original
  // names.
  const std::string pages_sql = RZ_TRY(table_sql(connection, kIndexPages));
  const std::string terms_sql = RZ_TRY(table_sql(connection, kIndexTerms));
  RZ_CHECK(connection.execute_batch("PRAGMA legacy_alter_table = ON;"));
  Status done = connection.execute_batch(fmt::format(
      "ALTER TABLE {0} RENAME TO {2}; ALTER TABLE {1} RENAME TO {3}; {4}; {5};"
      " CREATE VIRTUAL TABLE temp.search_index_blank USING fts5(content_norm);"
      " INSERT INTO main.{0} SELECT * FROM temp.search_index_blank_data;"
      " DROP TABLE temp.search_index_blank;"
      " INSERT INTO chunks_fts (chunks_fts) VALUES ('rebuild');",
      kIndexPages, kIndexTerms, kSetAsidePages, kSetAsideTerms, pages_sql, terms_sql));
  (void)connection.execute_batch("PRAGMA legacy_alter_table = OFF;");
  return done;
}

// The first row of a document query, mapped; none without a row.
Result<std::optional<DocumentInfo>> first_document_row(Statement& query) {
  if (!RZ_TRY(query.step())) return std::optional<DocumentInfo>();
  return std::optional<DocumentInfo>(RZ_TRY(map_document_row(Row(query))));
}

}  // namespace

// Either table alone counts, because the drop step removes the pages table first and for a while
// only the terms table is left.
Result<bool> search_index_set_aside(Connection& connection) {
  return RZ_TRY(table_exists(connection, kSetAsidePages)) || RZ_TRY(table_exists(connection, kSetAsideTerms));
}

// BEGIN IMMEDIATE takes the write lock before the checks, so another connection can neither add
// rows nor set an index aside between them and the rename.
Result<bool> reset_search_index(Connection& connection, int64_t max_rows) {
  RZ_CHECK(connection.execute_batch("BEGIN IMMEDIATE;"));
  const auto reset = [&]() -> Result<bool> {
    // The set-aside names are fixed, so a second rename would collide with tables that have not
    // been dropped yet.
    if (RZ_TRY(search_index_set_aside(connection))) return false;
    {
      // Finished before the tables are renamed, which an active statement
      // would keep locked.
      Statement rows = RZ_TRY(
          connection.prepare_cached("SELECT COUNT(*) FROM (SELECT 1 FROM chunks_fts_content LIMIT ?1)"));
      // The limit stops the count one row past the maximum: with max_rows 1000, an index of 1001
      // rows and one of a million both count 1001 and are refused, after reading at most 1001
      // rows.
      RZ_CHECK(rows.bind_int64(1, max_rows + 1));
      if (!RZ_TRY(rows.step()) || rows.column_int64(0) > max_rows) return false;
    }
    RZ_CHECK(set_aside_and_rebuild(connection));
    return true;
  };
  auto outcome = reset();
  // A false outcome is a success as well and commits a transaction that changed nothing. A failed
  // COMMIT becomes the outcome, and the rollback below then closes the transaction if it is still
  // open.
  if (outcome) {
    if (auto committed = connection.execute_batch("COMMIT;"); !committed) outcome = fail(std::move(committed.error()));
  }
  if (!outcome && connection.in_transaction()) (void)connection.execute_batch("ROLLBACK;");
  return outcome;
}

// Works on one table per call, pages before terms. The row count must be at least 1, since 0
// deleted would equal 0 requested and report work left forever.
Result<bool> drop_set_aside_search_index_step(Connection& connection, int64_t rows) {
  for (const auto& [table, key] : {std::pair{kSetAsidePages, "id"}, std::pair{kSetAsideTerms, "segid, term"}}) {
    if (!RZ_TRY(table_exists(connection, table))) continue;
    RZ_CHECK(connection.execute_batch(fmt::format("DELETE FROM {0} WHERE ({1}) IN (SELECT {1} FROM {0} LIMIT {2});",
                                                  table, key, rows)));
    // A full batch means there may be more. With 250 rows and batches of 100, two calls delete 100
    // each and the third deletes 50 and drops the table; with exactly 200, the third deletes none
    // and drops it.
    if (sqlite3_changes(connection.handle()) == rows) return true;
    RZ_CHECK(connection.execute_batch(fmt::format("DROP TABLE {};", table)));
    return RZ_TRY(search_index_set_aside(connection));
  }
  return false;
}

// A document marked for deletion reads as absent here, the same as an unknown id.
Result<std::optional<DocumentInfo>> get_document_row(Connection& connection, std::string_view id) {
  Statement query = RZ_TRY(
      connection.prepare_cached(std::string(kDocumentSelect) + " WHERE d.id = ?1 AND d.status != 'deleting'"));
  RZ_CHECK(query.bind_text(1, id));
  return first_document_row(query);
}

// A result of 0 means either an unknown id or a document marked for deletion meanwhile.
Result<int64_t> set_document_status(Connection& connection, std::string_view id, std::string_view status,
                                    const std::optional<std::string>& error) {
  // A document marked for deletion keeps its mark.
  Statement stmt = RZ_TRY(connection.prepare_cached(
      "UPDATE documents SET status = ?2, error = ?3 WHERE id = ?1 AND status != 'deleting'"));
  RZ_CHECK(stmt.bind_text(1, id));
  RZ_CHECK(stmt.bind_text(2, status));
  RZ_CHECK(error ? stmt.bind_text(3, *error) : stmt.bind_null(3));
  RZ_CHECK(stmt.run());
  return int64_t{sqlite3_changes(connection.handle())};
}

// The insert leaves out the error and the two chunk counts, so the row is read back to return the
// values the schema gave them.
Result<DocumentInfo> insert_document(Connection& connection, const NewDocument& document) {
  const std::string id = new_uuid_v4();
  Statement insert = RZ_TRY(connection.prepare_cached(
      "INSERT INTO documents (id, name, path, mime, size_bytes, assistant_id, conversation_id, status, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'processing', ?8)"));
  RZ_CHECK(insert.bind_text(1, id));
  RZ_CHECK(insert.bind_text(2, document.name));
  RZ_CHECK(insert.bind_text(3, document.path));
  RZ_CHECK(insert.bind_text(4, document.mime));
  RZ_CHECK(insert.bind_int64(5, document.size_bytes));
  RZ_CHECK(document.assistant_id ? insert.bind_text(6, *document.assistant_id) : insert.bind_null(6));
  RZ_CHECK(document.conversation_id ? insert.bind_text(7, *document.conversation_id) : insert.bind_null(7));
  RZ_CHECK(insert.bind_int64(8, now_unix_ms()));
  RZ_CHECK(insert.run());
  std::optional<DocumentInfo> row = RZ_TRY(get_document_row(connection, id));
  if (!row) return fail(AppError::db(SQLITE_NOTFOUND, "inserted document not found"));
  return std::move(*row);
}

// Each step selects by a state that an interrupted ingest leaves behind, so running it again with
// nothing interrupted changes nothing and returns 0. Documents marked for deletion have another
// status and are not touched.
Result<int64_t> mark_interrupted_documents(Connection& connection) {
  RZ_CHECK(connection.execute_batch("BEGIN IMMEDIATE;"));
  const auto settle = [&]() -> Result<int64_t> {
    // An ingest cut off while it held the index's merges back.
    if (RZ_TRY(connection.query_int64(
            "SELECT COUNT(*) FROM chunks_fts_config WHERE k = 'automerge' AND v = 0")) > 0) {
      RZ_CHECK(resume_search_index_merges(connection));
    }
    // The chunk batches committed before the cut; the trigger takes their
    // full-text rows.
    RZ_CHECK(connection.execute_batch(
        "DELETE FROM chunks WHERE document_id IN (SELECT id FROM documents WHERE status = 'processing');"));
    // Must come after the chunks are deleted, because that DELETE finds its documents by the
    // "processing" status this statement replaces.
    Statement stmt =
        RZ_TRY(connection.prepare("UPDATE documents SET status = 'error', error = ?1 WHERE status = 'processing'"));
    RZ_CHECK(stmt.bind_text(1, kInterruptedDocumentError));
    RZ_CHECK(stmt.run());
    return int64_t{sqlite3_changes(connection.handle())};
  };
  auto changed = settle();
  if (changed) {
    if (auto committed = connection.execute_batch("COMMIT;"); !committed) changed = fail(std::move(committed.error()));
  }
  if (!changed && connection.in_transaction()) (void)connection.execute_batch("ROLLBACK;");
  return changed;
}

Result<std::vector<DocumentInfo>> list_documents(DatabaseSlot& slot, const DocScope& scope) {
  return with_database(slot, [&](Connection& c) { return list_documents(c, scope); });
}

Status delete_document(DatabaseSlot& slot, std::string_view id) {
  return with_database(slot, [&](Connection& c) { return delete_document(c, id); });
}

// Folds errors into the empty result, so a caller cannot tell a failed read from an unknown id;
// use get_document_row where that matters.
std::optional<DocumentInfo> get_document(DatabaseSlot& slot, std::string_view id) {
  auto row = with_database(slot, [&](Connection& c) { return get_document_row(c, id); });
  if (!row) return std::nullopt;
  return std::move(*row);
}

}  // namespace zedevared_uzo::db
