#include "rag/vector_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "db/vector.h"

namespace zedevared_uzo::rag {

namespace {

// The most changes the journal keeps; a cache that last looked further back
// reloads.
constexpr size_t kJournalLimit = size_t{1} << 18;

// Up to this many changed rows are always applied in place.
constexpr size_t kAlwaysInPlace = 1024;

// One change to `chunks`: its row id, and whether it was a deletion.
struct ChunkChange {
  int64_t id;
  bool deleted;
};

// The changes to `chunks` through every hooked connection of the process,
// oldest first; the change numbered `first` is changes.front().
struct ChangeJournal {
  std::mutex mutex;
  uint64_t first = 0;
  std::deque<ChunkChange> changes;
};

ChangeJournal& journal() {
  static auto* j = new ChangeJournal();
  return *j;
}

// The number of changes noted so far: first + changes.size(). Read without
// the journal's lock for the common case of nothing new.
std::atomic<uint64_t> chunk_changes{0};

void note_chunk_change(void*, int operation, const char*, const char* table, sqlite3_int64 rowid) {
  if (std::strcmp(table, "chunks") != 0) return;
  ChangeJournal& j = journal();
  std::lock_guard lock(j.mutex);
  j.changes.push_back({rowid, operation == SQLITE_DELETE});
  if (j.changes.size() > kJournalLimit) {
    j.changes.pop_front();
    ++j.first;
  }
  chunk_changes.store(j.first + j.changes.size());
}

// Hooks the connection; true when it already carried the hook.
bool ensure_hook(db::Connection& connection) {
  void* previous = sqlite3_update_hook(connection.handle(), &note_chunk_change, &chunk_changes);
  return previous == &chunk_changes;
}

// The rows changed after change number `since`, each once, in id order,
// and the number of changes they bring it to.
struct ChangedRows {
  std::vector<int64_t> ids;
  // Rows whose last change was no deletion: those that have a row to read
  // (a deletion rolled back is found by the read all the same).
  size_t to_read = 0;
  uint64_t now = 0;
};

// None when the journal no longer reaches back to `since`.
std::optional<ChangedRows> changes_since(uint64_t since) {
  std::vector<ChunkChange> changes;
  uint64_t now = 0;
  {
    ChangeJournal& j = journal();
    std::lock_guard lock(j.mutex);
    now = j.first + j.changes.size();
    if (since < j.first || since > now) return std::nullopt;
    changes.assign(j.changes.begin() + static_cast<std::ptrdiff_t>(since - j.first), j.changes.end());
  }
  // Stable: among the changes of one row the last one stays last.
  std::ranges::stable_sort(changes, {}, &ChunkChange::id);
  ChangedRows rows;
  rows.now = now;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() && changes[i + 1].id == changes[i].id) continue;
    rows.ids.push_back(changes[i].id);
    if (!changes[i].deleted) ++rows.to_read;
  }
  return rows;
}

}  // namespace

bool VectorCache::cheaper_in_place(size_t changed, size_t to_read) const {
  if (changed <= kAlwaysInPlace) return true;
  // Not measured yet: a changed row read by range costs about what a row of
  // the reload does.
  const double per_changed_row = apply_seconds_per_row_ > 0 ? apply_seconds_per_row_ : load_seconds_per_row_;
  const double reload_rows = static_cast<double>(chunk_document_.size() + to_read);
  return static_cast<double>(to_read) * per_changed_row <= reload_rows * load_seconds_per_row_;
}

Status VectorCache::refresh(db::Connection& connection) {
  const bool hooked = ensure_hook(connection);
  const uint64_t loaded = loaded_changes_.load();
  if (!hooked || loaded == kNotLoaded) return load(connection);
  if (loaded == chunk_changes.load()) return {};
  if (!RZ_TRY(apply_in_place(loaded, connection))) return load(connection);
  return {};
}

void VectorCache::catch_up(db::Connection& connection) {
  const uint64_t loaded = loaded_changes_.load();
  if (loaded == kNotLoaded) return;
  if (!ensure_hook(connection)) {
    reset();
    return;
  }
  // A failure leaves the copy unloaded: the next search reloads it.
  if (loaded != chunk_changes.load()) (void)apply_in_place(loaded, connection);
}

Result<bool> VectorCache::apply_in_place(uint64_t loaded, db::Connection& connection) {
  auto changes = changes_since(loaded);
  if (!changes || !cheaper_in_place(changes->ids.size(), changes->to_read)) return false;
  loaded_changes_.store(kNotLoaded);
  const auto start = std::chrono::steady_clock::now();
  RZ_CHECK(apply(connection, changes->ids));
  // Only large applications are timed: a few rows tell more about the
  // call's overhead than about the rows.
  if (changes->to_read >= kAlwaysInPlace) {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    apply_seconds_per_row_ = spent.count() / static_cast<double>(changes->to_read);
  }
  loaded_changes_.store(changes->now);
  return true;
}

uint32_t VectorCache::document_number(std::string_view document) {
  // Rows come by id, so mostly the same document as the row before.
  if (last_document_ && last_document_->first == document) return last_document_->second;
  const auto [at, added] = document_index_.emplace(document, static_cast<uint32_t>(document_index_.size()));
  last_document_ = &*at;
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

Status VectorCache::apply(db::Connection& connection, const std::vector<int64_t>& ids) {
  // Runs of consecutive ids (the chunks of one document are stored so) are
  // read in one range each, at the cost per row of a reload; a row of the
  // run that the range does not yield is gone.
  for (size_t begin = 0; begin < ids.size();) {
    size_t end = begin + 1;
    while (end < ids.size() && ids[end] == ids[end - 1] + 1) ++end;
    db::Statement statement = RZ_TRY(
        connection.prepare_cached("SELECT id, document_id, embedding FROM chunks WHERE id >= ?1 AND id <= ?2"));
    RZ_CHECK(statement.bind_int64(1, ids[begin]));
    RZ_CHECK(statement.bind_int64(2, ids[end - 1]));
    // ids[at] is the next id of the run not yet found.
    size_t at = begin;
    const auto drop_before = [&](int64_t found) {
      for (; at < end && ids[at] < found; ++at) {
        chunk_document_.erase(ids[at]);
        remove_vector(ids[at]);
      }
    };
    while (RZ_TRY(statement.step())) {
      const int64_t id = statement.column_int64(0);
      drop_before(id);
      if (at < end && ids[at] == id) ++at;
      const uint32_t document = document_number(statement.column_bytes(1));
      const std::string_view blob =
          statement.column_type(2) == SQLITE_BLOB ? statement.column_bytes(2) : std::string_view();
      put(id, document, blob, 0);
    }
    drop_before(INT64_MAX);
    if (at < end) {  // a row at INT64_MAX itself
      chunk_document_.erase(ids[at]);
      remove_vector(ids[at]);
    }
    begin = end;
  }
  return {};
}

Status VectorCache::load(db::Connection& connection) {
  loaded_changes_.store(kNotLoaded);
  ++full_loads_;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t changes = chunk_changes.load();
  document_index_.clear();
  last_document_ = nullptr;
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
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  load_seconds_per_row_ = spent.count() / static_cast<double>(std::max<size_t>(chunk_document_.size(), 1));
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
