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
// notes the row id of each change to `chunks` (inserts, vector updates,
// deletions, also those cascading from a document, conversation or assistant
// deletion) in a process-wide journal. Before a search the cache reads again
// just the rows noted since it last looked, runs of consecutive ids in one
// range each, so a batch of stored vectors costs a few row reads and a new
// or deleted document about what its own rows cost, not a reload. It
// reloads everything when the connection it is handed carries no hook yet (a
// database reopened by a restore or a data deletion), after reset(), when the
// journal no longer reaches back to its last look, or when reading the
// changed rows would cost more than a reload: the two are compared by the
// measured time per row of the last reload and of the last large change
// applied. Ingest and the embedding pass have it catch up with each batch
// they write, under that batch's hold, so that a question after them finds
// it current. Use it only under the database lock, as the searches in SQL
// are.
//
// Memory: 4 bytes per vector component plus about 60 bytes per chunk; at
// 100,000 chunks of 384 floats about 160 MB. A full load sizes its buffers
// once, from the number of chunks.
namespace zedevared_uzo::rag {

class VectorCache {
 public:
  // Forgets the loaded copy; the next search reloads it.
  void reset() { loaded_changes_.store(kNotLoaded); }

  // How many times the whole copy was loaded.
  size_t full_loads() const { return full_loads_; }

  // Applies the changes noted since the last look, when the copy is loaded
  // and reading them is cheaper than a reload; otherwise leaves them to the
  // next search. Writers call it under the hold of their writes, a batch at
  // a time, so that the next question finds the copy current. A connection
  // without the hook yet makes the next search reload.
  void catch_up(db::Connection& connection);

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

  // Where a chunk's vector lies: its size's block and its entry there.
  struct Slot {
    size_t size = 0;
    size_t index = 0;
  };

  Status refresh(db::Connection& connection);
  // Applies the changes since the last look in place, or answers false
  // (and changes nothing) when a reload is the cheaper way.
  Result<bool> apply_in_place(uint64_t loaded, db::Connection& connection);
  Status load(db::Connection& connection);
  // True when reading `to_read` of `changed` rows again is expected to cost
  // no more than a reload.
  bool cheaper_in_place(size_t changed, size_t to_read) const;
  // Reads the rows again (ids sorted, each once); a row that is gone leaves
  // the copy.
  Status apply(db::Connection& connection, const std::vector<int64_t>& ids);
  uint32_t document_number(std::string_view document);
  // Puts the chunk's row in the copy, or replaces it there.
  void put(int64_t id, uint32_t document, std::string_view blob, size_t reserve_chunks);
  void remove_vector(int64_t id);
  std::vector<bool> scope_mask(const std::vector<std::string>& document_ids) const;

  std::atomic<uint64_t> loaded_changes_{kNotLoaded};
  size_t full_loads_ = 0;
  // Measured: seconds per row of the last reload, and per row read of the
  // last large change applied (0 until one was).
  double load_seconds_per_row_ = 0;
  double apply_seconds_per_row_ = 0;
  std::unordered_map<std::string, uint32_t> document_index_;
  const std::pair<const std::string, uint32_t>* last_document_ = nullptr;
  std::unordered_map<int64_t, uint32_t> chunk_document_;
  std::unordered_map<int64_t, Slot> slots_;
  std::map<size_t, Vectors> vectors_;  // by vector size
};

}  // namespace zedevared_uzo::rag
