#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/documents.h"
#include "rag/extract.h"

// The chunk rows of the knowledge base: written once per document by
// ingest, given their vectors by the embedding pass. Functions that take a
// connection expect the caller to hold it under with_database; those that
// take the slot take and release it themselves.
namespace zedevared_uzo::rag {

class VectorCache;

// Chunks written per transaction by store_document_in_batches: a few
// milliseconds of the database each, however large the document, so that
// every other command gets its turn between two batches.
inline constexpr size_t kStoreBatchChunks = 256;

// Stores the chunks of a document and their full-text rows (each under its
// chunk's id) and marks the document "ready", all in one transaction: for a
// small document written under one hold of the connection. Any failure
// rolls everything back (for example the document was deleted meanwhile and
// its id fails the foreign key) and is returned as is.
Status store_document_chunks(db::Connection& connection, std::string_view document_id,
                             const std::vector<ExtractedChunk>& chunks);

// Appends chunks and their full-text rows to a document in one transaction,
// leaving its status alone; rolled back on failure.
Status store_chunk_batch(db::Connection& connection, std::string_view document_id,
                         std::span<const ExtractedChunk> chunks);

// A document just marked "ready", read back under the hold of the mark;
// none when the document row was gone (deleted meanwhile); its rows went
// with it.
using StoredDocument = std::optional<db::DocumentInfo>;

// Stores a document's chunks in batches of kStoreBatchChunks, each batch its
// own transaction under its own hold of the slot, while the document stays
// "processing" (nothing reads the chunks of a document that is not ready),
// then marks it "ready". Between batches the slot goes to the commands
// waiting for it. The batches' commits start no checkpoint: the log is
// checkpointed every few megabytes and once after the mark, each time under
// a hold of its own, and only the commit of the ready mark is synced in
// full. From the second batch on the index's merges are held back; they are
// resumed when the storing ends and the batches' segments are merged in the
// background (start_search_index_merge). A failure other
// than the document's disappearance is returned as is; the batches
// committed before it stay, and the caller removes them
// (remove_document_chunks) before settling the document.
Result<StoredDocument> store_document_in_batches(db::DatabaseSlot& slot, std::string_view document_id,
                                                 const std::vector<ExtractedChunk>& chunks);

// Hands out the next batch of chunks with their search texts, waiting for
// it when it is still being made; an empty batch ends the document, an error
// ends the storing with that error.
using NextBatch = std::function<Result<std::vector<ExtractedChunk>>()>;

// The same for batches that come as they are made, so that making and
// writing them overlap; each batch is written and dropped before the next is
// asked for. The in-memory copy for retrieval, when given, takes in each
// batch as it is written.
Result<StoredDocument> store_document_from(db::DatabaseSlot& slot, std::string_view document_id,
                                           const NextBatch& next, VectorCache* cache = nullptr);

// Deletes every chunk of the document with its full-text row, in batches
// under separate holds of the slot; the document row stays.
Status remove_document_chunks(db::DatabaseSlot& slot, std::string_view document_id);

// Deletes a document, or a conversation or an assistant with the documents
// attached to it, for the person at once and for the disk in steps: in one
// short transaction the documents are marked for deletion (no list, search
// or embedding pass sees them from then on) and the conversation or the
// assistant is deleted; the marked documents' rows are then removed in the
// background (remove_marked_documents), and the full-text index merged when
// they were a fifth or more of it. An unknown id is no error.
Status delete_knowledge(db::DatabaseSlot& slot, const db::DeletionTarget& target);

// Removes one document marked for deletion: its chunks in batches, then its
// row; every statement takes only a document still marked, so one brought
// back meanwhile (a restored backup) stays whole. The number of chunks
// removed.
Result<int64_t> remove_marked_document(db::DatabaseSlot& slot, std::string_view document_id);

// Removes the documents marked for deletion, one after the other, each
// chunk batch under its own hold of the slot with the commands waiting let
// in between, and each document row after its chunks. Answers whether the
// chunks removed call for merging the full-text index (db::index_merge_due).
// A cut-off removal leaves the document marked, for the next one.
Result<bool> remove_marked_documents(db::DatabaseSlot& slot);

// Runs remove_marked_documents in the background, on the worker of the
// index's merges (start_search_index_merge), followed by the merge it calls
// for: after a deletion, and at start for the deletions cut off by the end
// of the program (and an old index a reset had not dropped yet).
void start_removing_marked_documents(db::DatabaseSlot& slot);

// Merges the full-text index (into one segment when `whole`, else the
// levels that hold enough segments) in steps of a few dozen pages, each
// its own transaction under its own hold of the slot, with the commands
// waiting for the slot let in between; ends at the first failure (a later
// merge carries on from there). A whole merge of an index left with a few
// hundred rows or fewer builds it afresh instead (db::reset_search_index)
// and deletes the old one's pages in the same steps.
Status merge_search_index(db::DatabaseSlot& slot, bool whole);

// Runs merge_search_index on a thread of its own and returns at once; a
// failure is only logged. While a merge or a removal of the same slot runs,
// the request makes it run once more when it ends instead of starting
// another.
void start_search_index_merge(db::DatabaseSlot& slot, bool whole);
// Whether a merge or a removal of marked documents is running.
bool knowledge_upkeep_is_running();
// Waits until every merge and removal started so far has ended (tests,
// exit).
void wait_for_search_index_merges();

// Pending chunks handed to the embedder at once.
inline constexpr int64_t kEmbeddingBatchSize = 16;

struct PendingChunk {
  int64_t id = 0;
  std::string content;
};

// The statement that chooses a batch. It walks the documents and, for each
// ready one, reads its range of the index of chunks without a vector, so
// each choice reads a short range, however many chunks of the same document
// are embedded already and however many a document still being stored has
// (CROSS JOIN keeps the documents the outer loop: led by the index, the
// choice would pass every chunk of such a document before it came to a
// ready one).
inline constexpr std::string_view kPendingChunksQuery =
    "SELECT c.id, c.content FROM documents d CROSS JOIN chunks c ON c.document_id = d.id\n"
    "         WHERE d.status = 'ready' AND c.embedding IS NULL LIMIT ?1";

// Up to kEmbeddingBatchSize chunks without a vector whose document is
// "ready", in the order the database yields them, leaving out the chunks of
// `in_flight` (a batch whose vectors are being computed, not yet stored).
Result<std::vector<PendingChunk>> select_pending_chunks(db::Connection& connection,
                                                        std::span<const PendingChunk> in_flight = {});

// The vector's components as little-endian IEEE-754 single floats, 4 bytes
// each, in order, no header.
std::vector<unsigned char> embedding_to_blob(std::span<const float> vector);

// Writes the chunk's vector (an unknown id changes nothing).
Status store_chunk_embedding(db::Connection& connection, int64_t chunk_id, std::span<const unsigned char> blob);

}  // namespace zedevared_uzo::rag
