#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/row.h"

// Document records of the knowledge base as the window lists them.
// Functions take a connection that the caller holds under with_database.
namespace zedevared_uzo::db {

// The file extensions the knowledge base takes, lower case, without the dot.
inline constexpr std::array<std::string_view, 7> kSupportedFileTypes = {"pdf",      "docx", "txt", "md",
                                                                        "markdown", "csv",  "json"};

// Every documents column, the counts of its chunks and of those with an
// embedding among them: the counts are kept on the row by the schema's
// triggers, so a read costs one row per document however many chunks it
// has. Readers append a clause that begins with a space.
inline constexpr std::string_view kDocumentSelect = "SELECT d.* FROM documents d";

// One document with its chunk counts; a snapshot of its row.
struct DocumentInfo {
  std::string id;
  std::string name;
  std::string path;  // as given when the document was added
  std::string mime;
  int64_t size_bytes = 0;
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
  std::string status;  // "processing", "ready" or "error"
  std::optional<std::string> error;
  int64_t chunk_count = 0;
  int64_t embedded_count = 0;
  int64_t created_at = 0;  // Unix ms
};

// The chunk columns a search reads, with the name of the chunk's document
// (column "name"). Readers append a clause that begins with a space.
inline constexpr std::string_view kChunkSelect =
    "SELECT c.id, c.document_id, d.name, c.page, c.content FROM chunks c\n"
    "    JOIN documents d ON d.id = c.document_id";

// One stored chunk as a search reads it.
struct ChunkInfo {
  int64_t id = 0;  // also its full-text rowid
  std::string document_id;
  std::string document_name;
  std::optional<int64_t> page;  // NULL when the file has no pages
  std::string content;
};

// Maps a chunk row by column name ("id", "document_id", "name", "page",
// "content"): a content that is not text or a page that is not an integer
// fails as every other record's reader does.
Result<ChunkInfo> map_chunk_row(const Row& row);

// The twelve keys in declared order, null for an absent text.
Json to_json(const DocumentInfo& document);

// Maps a row of a kDocumentSelect query by column name.
Result<DocumentInfo> map_document_row(const Row& row);

// The JSON array of the documents, in list order ([] when empty); the reply
// of the document list and of ingest.
Json serialize_document_list(const std::vector<DocumentInfo>& documents);

// Which documents to list. On the wire: {"kind": "all"|"assistant"|
// "conversation", "id": <text, or absent/null for "all">}.
struct DocScope {
  enum class Kind { kAll, kAssistant, kConversation };
  Kind kind = Kind::kAll;
  std::string id;  // empty for kAll
};

// Decodes the wire form. Errors are Json errors with the reader's message:
// "missing field `kind`", "missing field `id`", "unknown variant `x`,
// expected one of `all`, `assistant`, `conversation`", "invalid type: ...".
Result<DocScope> doc_scope_from_json(const Json& value);

// The scope's documents, newest first (none marked for deletion).
Result<std::vector<DocumentInfo>> list_documents(Connection& connection, const DocScope& scope);

// What a deletion takes: one document, or a conversation or an assistant
// with the documents attached to it.
struct DeletionTarget {
  enum class Kind { kDocument, kConversation, kAssistant };
  Kind kind = Kind::kDocument;
  std::string id;
};

// In one transaction: marks the target's documents for deletion (status
// 'deleting', owners cleared) and deletes the conversation (with its
// messages) or the assistant (not the built-in one, whose documents stay).
// Such a document's deletion has answered but its rows are still
// being removed, in steps: no list, read by id, search or embedding pass
// sees it, and with its owners cleared deleting an owner later cascades to
// nothing of it. A start finishes the removal of documents left so by the
// end of the program.
// The documents' chunks are left for remove_marked_document. The number of
// documents marked.
Result<int64_t> mark_for_deletion(Connection& connection, const DeletionTarget& target);

// A document marked for deletion, none when there is none left.
Result<std::optional<std::string>> next_marked_document(Connection& connection);

// Deletes the document if it is still marked for deletion, with what is
// left of its chunks; a document no longer marked stays.
Status delete_marked_document(Connection& connection, std::string_view id);

// Deletes the rows of every document marked for deletion at once: for a
// database no command uses yet (a backup being restored).
Status remove_marked_documents(Connection& connection);

// Whether removing `removed` chunks from the full-text index, leaving
// `left`, calls for merging it: they were a fifth or more of what is left.
constexpr bool index_merge_due(int64_t removed, int64_t left) { return removed > 0 && removed * 5 >= left; }

// Deletes the document; the schema takes its chunks and their full-text
// rows. No file is touched; an unknown id is no error.
Status delete_document(Connection& connection, std::string_view id);

// One step of merging the full-text index: at most kSearchIndexMergePages
// pages written, in one transaction. `whole` begins a merge of every segment
// into one; without it the step merges the levels that hold four segments
// or more (as each commit does by itself while merges are not held back),
// or carries on a merge already begun. True when the step did work, false
// when there was nothing (left) to merge.
inline constexpr int64_t kSearchIndexMergePages = 64;
Result<bool> merge_search_index_step(Connection& connection, bool whole);

// While a large document is stored in batches, each commit writes the
// batch's terms as a segment of the index and by default then merges
// segments as they pile up, rewriting the same terms again and again. Held
// back, a commit only writes its own segment (up to
// kSearchIndexCrisisSegments on one level, where the index merges them at
// once), and the segments are merged once after the last batch, in steps
// (merge_search_index_step). The settings are stored in the database;
// resume_search_index_merges puts the index's own back, and the start-up
// sweep of interrupted documents does so after an ingest cut off.
inline constexpr int64_t kSearchIndexCrisisSegments = 128;
// The index's own number: what a removal of chunks holds back to, whose
// segments of delete markers are small enough to merge at once.
inline constexpr int64_t kSearchIndexDefaultCrisisSegments = 16;
Status hold_back_search_index_merges(Connection& connection,
                                     int64_t crisis_segments = kSearchIndexCrisisSegments);
Status resume_search_index_merges(Connection& connection);

// When the full-text index holds at most `max_rows` rows, replaces it in one
// transaction by one built afresh from those rows: for a removal that left
// the index nearly empty, whose merge would read every page of the removed
// rows' terms and delete markers in one step, writing nothing that lets the
// step end early. The old index's pages and terms are not freed there
// (which reads and overwrites every page) but set aside under other names,
// for drop_set_aside_search_index_step. False, and nothing changed, when
// the index holds more rows or an index set aside earlier is still there.
Result<bool> reset_search_index(Connection& connection, int64_t max_rows);
// Whether an index set aside by reset_search_index is still there.
Result<bool> search_index_set_aside(Connection& connection);
// Deletes up to `rows` rows of the index set aside, and its tables once they
// are empty, in one transaction. True while something of it is left.
Result<bool> drop_set_aside_search_index_step(Connection& connection, int64_t rows);

// The document with this id, or none when no row has it.
Result<std::optional<DocumentInfo>> get_document_row(Connection& connection, std::string_view id);

// Sets the status and the error text (NULL when none); the number of changed
// rows (0 for an unknown id, which is no error).
Result<int64_t> set_document_status(Connection& connection, std::string_view id, std::string_view status,
                                    const std::optional<std::string>& error);

// What ingest knows of a file before its row exists.
struct NewDocument {
  std::string name;
  std::string path;
  std::string mime;
  int64_t size_bytes = 0;
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
};

// Inserts the document as "processing" with a new id and the current time
// and reads it back. A missing owner row fails on its foreign key.
Result<DocumentInfo> insert_document(Connection& connection, const NewDocument& document);

// The error text of a document whose indexing was cut off by the end of the
// program.
inline constexpr std::string_view kInterruptedDocumentError =
    "interrupted: indexing stopped before this file was stored";

// Turns every document still "processing" into "error" with the interrupted
// text and deletes the chunks (and full-text rows) it had committed so far,
// and resumes the index's merges when an ingest left them held back, in one
// transaction; run once per start before any command, when no ingest
// can be running. The number of documents changed.
Result<int64_t> mark_interrupted_documents(Connection& connection);

// The same operations on the database slot (database_busy during a restore).
Result<std::vector<DocumentInfo>> list_documents(DatabaseSlot& slot, const DocScope& scope);
Status delete_document(DatabaseSlot& slot, std::string_view id);
// The document, or none: unknown id, poisoned lock, restore in progress or a
// read failure (dropped without a log line).
std::optional<DocumentInfo> get_document(DatabaseSlot& slot, std::string_view id);

}  // namespace zedevared_uzo::db
