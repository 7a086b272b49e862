#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/connection.h"
#include "rag/extract.h"

// The chunk rows of the knowledge base: written once per document by
// ingest, given their vectors by the embedding pass. Functions take a
// connection that the caller holds under with_database.
namespace zedevared_uzo::rag {

// Stores the chunks of a document and their full-text rows (each under its
// chunk's id) and marks the document "ready", all in one transaction: a
// document is ready exactly when its chunks are committed. Any failure rolls
// everything back (for example the document was deleted meanwhile and its id
// fails the foreign key) and is returned as is.
Status store_document_chunks(db::Connection& connection, std::string_view document_id,
                             const std::vector<ExtractedChunk>& chunks);

// Pending chunks handed to the embedder at once.
inline constexpr int64_t kEmbeddingBatchSize = 16;

struct PendingChunk {
  int64_t id = 0;
  std::string content;
};

// Up to kEmbeddingBatchSize chunks without a vector whose document is
// "ready", in the order the database yields them.
Result<std::vector<PendingChunk>> select_pending_chunks(db::Connection& connection);

// The vector's components as little-endian IEEE-754 single floats, 4 bytes
// each, in order, no header.
std::vector<unsigned char> embedding_to_blob(std::span<const float> vector);

// Writes the chunk's vector (an unknown id changes nothing).
Status store_chunk_embedding(db::Connection& connection, int64_t chunk_id, std::span<const unsigned char> blob);

}  // namespace zedevared_uzo::rag
