#include "rag/store.h"

#include <bit>
#include <cstring>

#include <sqlite3.h>

#include "db/row.h"

namespace zedevared_uzo::rag {

namespace {

Status insert_chunks(db::Connection& connection, std::string_view document_id,
                     const std::vector<ExtractedChunk>& chunks) {
  // Prepared once for the whole document, not taken from the cache, so that
  // both statements are finished before the commit.
  db::Statement chunk_insert =
      RZ_TRY(connection.prepare("INSERT INTO chunks (document_id, ord, page, content) VALUES (?1, ?2, ?3, ?4)"));
  db::Statement fts_insert = RZ_TRY(connection.prepare("INSERT INTO chunks_fts (rowid, content_norm) VALUES (?1, ?2)"));
  for (const ExtractedChunk& chunk : chunks) {
    RZ_CHECK(chunk_insert.bind_text_unowned(1, document_id));
    RZ_CHECK(chunk_insert.bind_int64(2, chunk.ord));
    RZ_CHECK(chunk.page ? chunk_insert.bind_int64(3, *chunk.page) : chunk_insert.bind_null(3));
    RZ_CHECK(chunk_insert.bind_text_unowned(4, chunk.content));
    RZ_CHECK(chunk_insert.run());
    const int64_t chunk_id = sqlite3_last_insert_rowid(connection.handle());
    RZ_CHECK(fts_insert.bind_int64(1, chunk_id));
    RZ_CHECK(fts_insert.bind_text_unowned(2, chunk.content_norm));
    RZ_CHECK(fts_insert.run());
    sqlite3_reset(chunk_insert.handle());
    sqlite3_reset(fts_insert.handle());
  }
  db::Statement ready = RZ_TRY(connection.prepare("UPDATE documents SET status = 'ready', error = NULL WHERE id = ?1"));
  RZ_CHECK(ready.bind_text(1, document_id));
  return ready.run();
}

}  // namespace

Status store_document_chunks(db::Connection& connection, std::string_view document_id,
                             const std::vector<ExtractedChunk>& chunks) {
  Status outcome = connection.execute_batch("BEGIN DEFERRED;");
  if (outcome) outcome = insert_chunks(connection, document_id, chunks);
  if (outcome) outcome = connection.execute_batch("COMMIT;");
  if (!outcome && connection.in_transaction()) (void)connection.execute_batch("ROLLBACK;");
  return outcome;
}

Result<std::vector<PendingChunk>> select_pending_chunks(db::Connection& connection) {
  db::Statement query =
      RZ_TRY(connection.prepare_cached("SELECT c.id, c.content FROM chunks c JOIN documents d ON d.id = c.document_id\n"
                                       "         WHERE c.embedding IS NULL AND d.status = 'ready' LIMIT ?1"));
  RZ_CHECK(query.bind_int64(1, kEmbeddingBatchSize));
  std::vector<PendingChunk> batch;
  while (RZ_TRY(query.step())) {
    if (query.column_type(0) != SQLITE_INTEGER) return fail(AppError::db(SQLITE_MISMATCH, "chunk id is no integer"));
    batch.push_back({query.column_int64(0), RZ_TRY(query.column_text(1))});
  }
  return batch;
}

std::vector<unsigned char> embedding_to_blob(std::span<const float> vector) {
  std::vector<unsigned char> out(vector.size() * 4);
  for (size_t i = 0; i < vector.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(vector[i]);
    for (size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return out;
}

Status store_chunk_embedding(db::Connection& connection, int64_t chunk_id, std::span<const unsigned char> blob) {
  db::Statement stmt = RZ_TRY(connection.prepare_cached("UPDATE chunks SET embedding = ?2 WHERE id = ?1"));
  RZ_CHECK(stmt.bind_int64(1, chunk_id));
  RZ_CHECK(stmt.bind_blob(2, blob));
  return stmt.run();
}

}  // namespace zedevared_uzo::rag
