#include "rag/vector_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "db/vector.h"

namespace zedevared_uzo::rag {

namespace {

// Changes to `chunks` through every hooked connection of the process. A
// change on any connection makes every cache reload, never fewer.
std::atomic<uint64_t> chunk_changes{0};

void count_chunk_change(void*, int, const char*, const char* table, sqlite3_int64) {
  if (std::strcmp(table, "chunks") == 0) chunk_changes.fetch_add(1);
}

// Hooks the connection; true when it already carried the hook.
bool ensure_hook(db::Connection& connection) {
  void* previous = sqlite3_update_hook(connection.handle(), &count_chunk_change, &chunk_changes);
  return previous == &chunk_changes;
}

}  // namespace

Status VectorCache::refresh(db::Connection& connection) {
  const bool hooked = ensure_hook(connection);
  if (hooked && loaded_changes_.load() == chunk_changes.load()) return {};
  return load(connection);
}

Status VectorCache::load(db::Connection& connection) {
  loaded_changes_.store(kNotLoaded);
  const uint64_t changes = chunk_changes.load();
  document_index_.clear();
  chunk_document_.clear();
  vectors_.clear();
  db::Statement statement = RZ_TRY(connection.prepare("SELECT id, document_id, embedding FROM chunks"));
  while (RZ_TRY(statement.step())) {
    const int64_t id = statement.column_int64(0);
    const std::string document(statement.column_bytes(1));
    const auto [at, added] = document_index_.emplace(document, static_cast<uint32_t>(document_index_.size()));
    chunk_document_.emplace(id, at->second);
    if (statement.column_type(2) != SQLITE_BLOB) continue;
    const std::string_view blob = statement.column_bytes(2);
    if (blob.empty() || blob.size() % sizeof(float) != 0) continue;  // no size could ever match
    Vectors& block = vectors_[blob.size() / sizeof(float)];
    block.ids.push_back(id);
    block.documents.push_back(at->second);
    const size_t offset = block.values.size();
    block.values.resize(offset + blob.size() / sizeof(float));
    std::memcpy(block.values.data() + offset, blob.data(), blob.size());
  }
  loaded_changes_.store(changes);
  return {};
}

std::vector<bool> VectorCache::scope_mask(const std::vector<std::string>& document_ids) const {
  std::vector<bool> mask(document_index_.size(), false);
  for (const std::string& id : document_ids) {
    if (auto it = document_index_.find(id); it != document_index_.end()) mask[it->second] = true;
  }
  return mask;
}

Result<std::vector<int64_t>> VectorCache::keyword_search(db::Connection& connection, std::string_view expression,
                                                         const std::vector<std::string>& document_ids, int64_t limit) {
  RZ_CHECK(refresh(connection));
  const std::vector<bool> in_scope = scope_mask(document_ids);
  db::Statement statement = RZ_TRY(
      connection.prepare("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts), rowid"));
  RZ_CHECK(statement.bind_text(1, expression));
  std::vector<int64_t> ids;
  while (static_cast<int64_t>(ids.size()) < limit && RZ_TRY(statement.step())) {
    const int64_t id = statement.column_int64(0);
    const auto it = chunk_document_.find(id);
    if (it != chunk_document_.end() && in_scope[it->second]) ids.push_back(id);
  }
  return ids;
}

Result<std::vector<int64_t>> VectorCache::vector_search(db::Connection& connection, std::span<const float> question,
                                                        const std::vector<std::string>& document_ids, int64_t limit) {
  RZ_CHECK(refresh(connection));
  const auto block = vectors_.find(question.size());
  if (block == vectors_.end() || question.empty()) return std::vector<int64_t>{};
  const std::vector<bool> in_scope = scope_mask(document_ids);
  const size_t size = question.size();
  const auto* q = reinterpret_cast<const unsigned char*>(question.data());
  std::vector<std::pair<double, int64_t>> ranked;
  for (size_t i = 0; i < block->second.ids.size(); ++i) {
    if (!in_scope[block->second.documents[i]]) continue;
    const auto* v = reinterpret_cast<const unsigned char*>(block->second.values.data() + i * size);
    const double distance = db::cosine_distance(v, q, size);
    if (!std::isnan(distance)) ranked.emplace_back(distance, block->second.ids[i]);
  }
  const auto kept = std::min<size_t>(ranked.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end());
  std::vector<int64_t> ids;
  for (size_t i = 0; i < kept; ++i) ids.push_back(ranked[i].second);
  return ids;
}

}  // namespace zedevared_uzo::rag
