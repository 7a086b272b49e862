#include "rag/vector_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "db/vector.h"

namespace zedevared_uzo::rag {

namespace {

// The most row ids the journal keeps; a cache that last looked further back
// reloads.
constexpr size_t kJournalLimit = size_t{1} << 16;

// The row ids of changes to `chunks` through every hooked connection of the
// process, oldest first; the change numbered `first` is ids.front().
struct ChangeJournal {
  std::mutex mutex;
  uint64_t first = 0;
  std::deque<int64_t> ids;
};

ChangeJournal& journal() {
  static auto* j = new ChangeJournal();
  return *j;
}

// The number of changes noted so far: first + ids.size(). Read without the
// journal's lock for the common case of nothing new.
std::atomic<uint64_t> chunk_changes{0};

void note_chunk_change(void*, int, const char*, const char* table, sqlite3_int64 rowid) {
  if (std::strcmp(table, "chunks") != 0) return;
  ChangeJournal& j = journal();
  std::lock_guard lock(j.mutex);
  j.ids.push_back(rowid);
  if (j.ids.size() > kJournalLimit) {
    j.ids.pop_front();
    ++j.first;
  }
  chunk_changes.store(j.first + j.ids.size());
}

// Hooks the connection; true when it already carried the hook.
bool ensure_hook(db::Connection& connection) {
  void* previous = sqlite3_update_hook(connection.handle(), &note_chunk_change, &chunk_changes);
  return previous == &chunk_changes;
}

// The row ids changed after change number `since`, and the number they bring
// it to; none when the journal no longer reaches back that far.
std::optional<std::pair<std::vector<int64_t>, uint64_t>> changes_since(uint64_t since) {
  ChangeJournal& j = journal();
  std::lock_guard lock(j.mutex);
  const uint64_t now = j.first + j.ids.size();
  if (since < j.first || since > now) return std::nullopt;
  std::vector<int64_t> ids(j.ids.begin() + static_cast<std::ptrdiff_t>(since - j.first), j.ids.end());
  return std::pair{std::move(ids), now};
}

}  // namespace

Status VectorCache::refresh(db::Connection& connection) {
  const bool hooked = ensure_hook(connection);
  const uint64_t loaded = loaded_changes_.load();
  if (!hooked || loaded == kNotLoaded) return load(connection);
  if (loaded == chunk_changes.load()) return {};
  auto changes = changes_since(loaded);
  // Past this many rows a reload, which reads every row in one pass, is
  // about as quick.
  if (!changes || changes->first.size() > chunk_document_.size() / 4 + 1024) return load(connection);
  loaded_changes_.store(kNotLoaded);
  RZ_CHECK(apply(connection, std::move(changes->first)));
  loaded_changes_.store(changes->second);
  return {};
}

uint32_t VectorCache::document_number(std::string_view document) {
  const auto [at, added] = document_index_.emplace(document, static_cast<uint32_t>(document_index_.size()));
  return at->second;
}

void VectorCache::remove_vector(int64_t id) {
  const auto slot = slots_.find(id);
  if (slot == slots_.end()) return;
  Vectors& block = vectors_[slot->second.size];
  const size_t size = slot->second.size;
  const size_t index = slot->second.index;
  const size_t last = block.ids.size() - 1;
  // The last entry moves into the gap: order within a block is no rank.
  if (index != last) {
    block.ids[index] = block.ids[last];
    block.documents[index] = block.documents[last];
    std::memcpy(block.values.data() + index * size, block.values.data() + last * size, size * sizeof(float));
    slots_[block.ids[index]].index = index;
  }
  block.ids.pop_back();
  block.documents.pop_back();
  block.values.resize(last * size);
  slots_.erase(slot);
}

void VectorCache::put(int64_t id, uint32_t document, std::string_view blob, size_t reserve_chunks) {
  chunk_document_[id] = document;
  const size_t size = blob.size() / sizeof(float);
  const auto slot = slots_.find(id);
  if (slot != slots_.end() && (slot->second.size != size || blob.size() % sizeof(float) != 0)) remove_vector(id);
  if (blob.empty() || blob.size() % sizeof(float) != 0) {  // no size could ever match
    remove_vector(id);
    return;
  }
  Vectors& block = vectors_[size];
  const auto* floats = reinterpret_cast<const float*>(blob.data());
  if (const auto same = slots_.find(id); same != slots_.end()) {
    block.documents[same->second.index] = document;
    std::memcpy(block.values.data() + same->second.index * size, blob.data(), blob.size());
    return;
  }
  if (block.ids.empty() && reserve_chunks > 0) {
    block.ids.reserve(reserve_chunks);
    block.documents.reserve(reserve_chunks);
    block.values.reserve(reserve_chunks * size);
  }
  slots_[id] = {size, block.ids.size()};
  block.ids.push_back(id);
  block.documents.push_back(document);
  // Appended without the zero fill of resize.
  block.values.insert(block.values.end(), floats, floats + size);
}

Status VectorCache::apply(db::Connection& connection, std::vector<int64_t> ids) {
  std::ranges::sort(ids);
  const auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  for (const int64_t id : ids) {
    db::Statement statement =
        RZ_TRY(connection.prepare_cached("SELECT document_id, embedding FROM chunks WHERE id = ?1"));
    RZ_CHECK(statement.bind_int64(1, id));
    if (!RZ_TRY(statement.step())) {
      chunk_document_.erase(id);
      remove_vector(id);
      continue;
    }
    const uint32_t document = document_number(statement.column_bytes(0));
    const std::string_view blob =
        statement.column_type(1) == SQLITE_BLOB ? statement.column_bytes(1) : std::string_view();
    put(id, document, blob, 0);
  }
  return {};
}

Status VectorCache::load(db::Connection& connection) {
  loaded_changes_.store(kNotLoaded);
  const uint64_t changes = chunk_changes.load();
  document_index_.clear();
  chunk_document_.clear();
  slots_.clear();
  vectors_.clear();
  // Sized once: most chunks carry a vector of one size.
  const auto count =
      static_cast<size_t>(std::max<int64_t>(RZ_TRY(connection.query_int64("SELECT count(*) FROM chunks")), 0));
  chunk_document_.reserve(count);
  slots_.reserve(count);
  db::Statement statement = RZ_TRY(connection.prepare("SELECT id, document_id, embedding FROM chunks"));
  while (RZ_TRY(statement.step())) {
    const int64_t id = statement.column_int64(0);
    const uint32_t document = document_number(statement.column_bytes(1));
    const std::string_view blob =
        statement.column_type(2) == SQLITE_BLOB ? statement.column_bytes(2) : std::string_view();
    put(id, document, blob, count);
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
