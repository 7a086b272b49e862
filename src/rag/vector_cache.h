#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "db/connection.h"

// An in-memory copy of the chunk table for retrieval: which document each
// chunk belongs to, and every stored vector, contiguous per vector size.
// Retrieval through it gives exactly the rows of the searches in SQL
// (keyword_search and vector_search) without reading every vector from the
// encrypted pages on each question.
//
// Coherence: every connection the cache reads is given an update hook that
// counts changes to `chunks` (inserts, vector updates, deletions, also those
// cascading from a document, conversation or assistant deletion). The cache
// reloads itself before a search when the count moved since it was loaded,
// when the connection it is handed carries no hook yet (a database reopened
// by a restore or a data deletion), or after reset(). Use it only under the
// database lock, as the searches in SQL are.
//
// Memory: 4 bytes per vector component plus about 40 bytes per chunk; at
// 100,000 chunks of 384 floats about 160 MB.
namespace zedevared_uzo::rag {

class VectorCache {
 public:
  // Forgets the loaded copy; the next search reloads it.
  void reset() { loaded_changes_.store(kNotLoaded); }

  // The rows of keyword_search: matches of the expression in the documents,
  // best bm25 first, ties by the smaller chunk id, at most `limit`.
  Result<std::vector<int64_t>> keyword_search(db::Connection& connection, std::string_view expression,
                                              const std::vector<std::string>& document_ids, int64_t limit);

  // The rows of vector_search: chunks of the documents whose vector has the
  // question's size and a distance, nearest first, ties by the smaller id,
  // at most `limit`.
  Result<std::vector<int64_t>> vector_search(db::Connection& connection, std::span<const float> question,
                                             const std::vector<std::string>& document_ids, int64_t limit);

 private:
  static constexpr uint64_t kNotLoaded = UINT64_MAX;

  struct Vectors {
    std::vector<int64_t> ids;
    std::vector<uint32_t> documents;
    std::vector<float> values;  // the vector of entry i at i * size
  };

  Status refresh(db::Connection& connection);
  Status load(db::Connection& connection);
  std::vector<bool> scope_mask(const std::vector<std::string>& document_ids) const;

  std::atomic<uint64_t> loaded_changes_{kNotLoaded};
  std::unordered_map<std::string, uint32_t> document_index_;
  std::unordered_map<int64_t, uint32_t> chunk_document_;
  std::map<size_t, Vectors> vectors_;  // by vector size
};

}  // namespace zedevared_uzo::rag
