#include "rag/store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "core/log.h"
#include "db/row.h"
#include "rag/vector_cache.h"

namespace zedevared_uzo::rag {

namespace {

Status insert_chunks(db::Connection& connection, std::string_view document_id,
                     std::span<const ExtractedChunk> chunks) {
  // Prepared once per batch, not taken from the cache, so that both
  // statements are finished before the commit.
  db::Statement chunk_insert =
      RZ_TRY(connection.prepare("INSERT INTO chunks (document_id, ord, page, content) VALUES (?1, ?2, ?3, ?4)"));
  db::Statement fts_insert = RZ_TRY(connection.prepare("INSERT INTO chunks_fts (rowid, content_norm) VALUES (?1, ?2)"));
  RZ_CHECK(chunk_insert.bind_text_unowned(1, document_id));
  for (const ExtractedChunk& chunk : chunks) {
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
  return {};
}

// The number of documents marked ready: 0 when no row has the id.
Result<int64_t> mark_ready(db::Connection& connection, std::string_view document_id) {
  db::Statement ready =
      RZ_TRY(connection.prepare_cached(
          "UPDATE documents SET status = 'ready', error = NULL WHERE id = ?1 AND status != 'deleting'"));
  RZ_CHECK(ready.bind_text(1, document_id));
  RZ_CHECK(ready.run());
  return int64_t{sqlite3_changes(connection.handle())};
}

// Whether the document is still being stored: false when its row is gone or
// marked for deletion.
Result<bool> document_in_progress(db::Connection& connection, std::string_view document_id) {
  db::Statement query =
      RZ_TRY(connection.prepare_cached("SELECT 1 FROM documents WHERE id = ?1 AND status = 'processing'"));
  RZ_CHECK(query.bind_text(1, document_id));
  return query.step();
}

// Runs `work` in one deferred transaction, rolled back when it fails.
template <class Work>
Status in_transaction(db::Connection& connection, Work&& work) {
  Status outcome = connection.execute_batch("BEGIN DEFERRED;");
  if (outcome) outcome = work();
  if (outcome) outcome = connection.execute_batch("COMMIT;");
  if (!outcome && connection.in_transaction()) (void)connection.execute_batch("ROLLBACK;");
  return outcome;
}

// Runs `work` with the connection's pragma `name` set to `value`, and sets
// it back afterwards, whatever the work answers. When the pragma cannot be
// read or set, the work runs at the connection's own setting.
template <class Work>
auto with_pragma(db::Connection& connection, std::string_view name, std::string_view value, Work&& work)
    -> decltype(work()) {
  const std::string pragma = "PRAGMA " + std::string(name);
  auto saved = connection.query_int64(pragma);
  if (!saved || !connection.execute_batch(pragma + " = " + std::string(value) + ";")) return work();
  auto outcome = work();
  (void)connection.execute_batch(pragma + " = " + std::to_string(*saved) + ";");
  return outcome;
}

// One batch under one hold: true when stored, false when the document row
// is gone or marked for deletion (then nothing is written). Its commit starts no checkpoint: a checkpoint
// syncs the log and the database file, and a document still "processing"
// after a crash is removed at start-up, so the batches need not reach the
// disk one by one. store_batches checkpoints what they leave in the log
// every kCheckpointStepBytes, in holds of its own.
Result<bool> store_batch_unless_deleted(db::Connection& connection, std::string_view document_id,
                                        std::span<const ExtractedChunk> batch) {
  if (!RZ_TRY(document_in_progress(connection, document_id))) return false;
  Status stored = with_pragma(connection, "wal_autocheckpoint", "0",
                              [&] { return store_chunk_batch(connection, document_id, batch); });
  if (stored) return true;
  auto exists = document_in_progress(connection, document_id);
  if (exists && !*exists) return false;
  return fail(std::move(stored.error()));
}

}  // namespace

Status store_document_chunks(db::Connection& connection, std::string_view document_id,
                             const std::vector<ExtractedChunk>& chunks) {
  return in_transaction(connection, [&]() -> Status {
    RZ_CHECK(insert_chunks(connection, document_id, chunks));
    RZ_CHECK(mark_ready(connection, document_id));
    return {};
  });
}

Status store_chunk_batch(db::Connection& connection, std::string_view document_id,
                         std::span<const ExtractedChunk> chunks) {
  return in_transaction(connection, [&] { return insert_chunks(connection, document_id, chunks); });
}

namespace {

// Text written between two checkpoints of the batches' log: a few
// megabytes of log, copied and synced in a fraction of a second, so that no
// hold of the database grows with the document.
constexpr size_t kCheckpointStepBytes = 8 << 20;
// The same for the steps of the background upkeep (merges of the index and
// deleting an old one's pages), whose pages are each overwritten as they
// are freed: a smaller share of log per checkpoint, so that no
// checkpoint's hold comes near a command's patience.
constexpr size_t kUpkeepCheckpointBytes = 2 << 20;
// About what one step of an index merge writes: its pages of 4 KiB.
constexpr size_t kSearchIndexMergeBytes = static_cast<size_t>(db::kSearchIndexMergePages) * 4096;

// Copies the log into the database file under a hold of its own, after its
// data went to the disk without the hold and the commands already waiting
// had their turn. Best effort: a checkpoint that fails leaves the log,
// which the next one copies.
void checkpoint_step(db::DatabaseSlot& slot, const std::filesystem::path& log) {
  db::sync_log_file(log);
  db::yield_to_waiting_holders(slot);
  (void)db::with_database(slot, [](db::Connection& c) { return db::checkpoint_log(c); });
}

// The index's merges while a document's batches are stored: when they were
// held back, they are resumed once the storing ends, however it ends (after
// the mark's checkpoint when it is marked ready), and the batches' segments
// are merged in the background.
struct MergesHeldBack {
  explicit MergesHeldBack(db::DatabaseSlot& s) : slot(s) {}
  MergesHeldBack(const MergesHeldBack&) = delete;
  MergesHeldBack& operator=(const MergesHeldBack&) = delete;
  ~MergesHeldBack() {
    if (!held) return;
    db::yield_to_waiting_holders(slot);
    if (db::with_database(slot, [](db::Connection& c) { return db::resume_search_index_merges(c); })) {
      start_search_index_merge(slot, false);
    }
  }

  db::DatabaseSlot& slot;
  bool held = false;
};

// Writes the batches that `next` hands out (an empty one ends them) in
// order, then marks the document ready and reads it back under the same
// hold. The in-memory copy, when given, takes in each batch under the
// batch's own hold. Only the mark must reach the disk at its commit (synced
// in full); the checkpoints of the log come in steps between the batches
// and after the mark, each under its own hold, so that commands get their
// turn between them.
template <class NextSpan>
Result<StoredDocument> store_batches(db::DatabaseSlot& slot, std::string_view document_id, NextSpan&& next,
                                     VectorCache* cache) {
  std::filesystem::path log;
  size_t unsettled_bytes = 0;  // text written since the last checkpoint
  MergesHeldBack merges{slot};
  for (bool first = true;; first = false) {
    const std::span<const ExtractedChunk> batch = RZ_TRY(next());
    if (batch.empty()) break;
    if (!first) db::yield_to_waiting_holders(slot);
    const bool stored = RZ_TRY(db::with_database(slot, [&](db::Connection& c) -> Result<bool> {
      if (first) log = db::log_file_path(c);
      // From the second batch on the document is a large one: its batches'
      // segments are merged once, at the end.
      if (!first && !merges.held) merges.held = static_cast<bool>(db::hold_back_search_index_merges(c));
      const bool done = RZ_TRY(store_batch_unless_deleted(c, document_id, batch));
      if (done && cache) cache->catch_up(c);
      return done;
    }));
    if (!stored) return StoredDocument();
    for (const ExtractedChunk& chunk : batch) unsettled_bytes += chunk.content.size() + chunk.content_norm.size();
    if (unsettled_bytes >= kCheckpointStepBytes) {
      checkpoint_step(slot, log);
      unsettled_bytes = 0;
    }
  }
  // The log's data goes to the disk before the hold, so the full sync of
  // the mark's commit has little left to write.
  db::sync_log_file(log);
  db::yield_to_waiting_holders(slot);
  auto marked = db::with_database(slot, [&](db::Connection& c) -> Result<StoredDocument> {
    // The one commit of the document that must reach the disk: synced in
    // full, without the checkpoint, which follows under a hold of its own.
    const int64_t marked = RZ_TRY(with_pragma(c, "wal_autocheckpoint", "0", [&] {
      return with_pragma(c, "synchronous", "FULL", [&] { return mark_ready(c, document_id); });
    }));
    if (marked == 0) return StoredDocument();
    auto row = RZ_TRY(db::get_document_row(c, document_id));
    if (!row) return StoredDocument();
    return StoredDocument(std::move(*row));
  });
  if (!log.empty()) checkpoint_step(slot, log);
  return marked;
}

}  // namespace

Result<StoredDocument> store_document_in_batches(db::DatabaseSlot& slot, std::string_view document_id,
                                                 const std::vector<ExtractedChunk>& chunks) {
  const std::span<const ExtractedChunk> all(chunks);
  size_t at = 0;
  return store_batches(slot, document_id, [&]() -> Result<std::span<const ExtractedChunk>> {
    const auto batch = all.subspan(at, std::min(kStoreBatchChunks, all.size() - at));
    at += batch.size();
    return batch;
  }, nullptr);
}

Result<StoredDocument> store_document_from(db::DatabaseSlot& slot, std::string_view document_id,
                                           const NextBatch& next, VectorCache* cache) {
  std::vector<ExtractedChunk> current;
  return store_batches(slot, document_id, [&]() -> Result<std::span<const ExtractedChunk>> {
    current = RZ_TRY(next());
    return std::span<const ExtractedChunk>(current);
  }, cache);
}

namespace {

// Which chunks of a document a removal takes: all of them, or only while the
// document is still marked for deletion, so that a document brought back
// meanwhile (a restored backup) keeps its chunks.
enum class RemovedChunks { kAll, kWhileMarked };

// Deletes the document's chunks with their full-text rows in batches, each
// one statement under its own hold of the slot with the commands waiting for
// it let in between; the document row stays. Like the batches of ingest, the
// commits start no checkpoint; the log is checkpointed every few batches
// under a hold of its own. From the second batch on the index's own merges
// are held back: each batch's commit then writes only the delete markers of
// its chunks as a small segment, where the index would otherwise merge them,
// at some commit, with the large segment that holds the document's terms
// and read all of it under that batch's hold. The segments of markers are
// merged with the crisis merges of their own level meanwhile, and with the
// rest of the index after the removal (merge_search_index). The number of
// chunks deleted.
Result<int64_t> remove_chunks_in_batches(db::DatabaseSlot& slot, std::string_view document_id,
                                         RemovedChunks which) {
  constexpr int kBatchesPerCheckpoint = 4;
  std::filesystem::path log;
  int64_t total = 0;
  bool merges_held = false;
  for (int batches = 0;; ++batches) {
    if (batches > 0) db::yield_to_waiting_holders(slot);
    if (batches > 0 && batches % kBatchesPerCheckpoint == 0) checkpoint_step(slot, log);
    const auto removed = db::with_database(slot, [&](db::Connection& c) -> Result<int64_t> {
      if (batches == 0) log = db::log_file_path(c);
      if (batches > 0 && !merges_held) {
        merges_held = static_cast<bool>(db::hold_back_search_index_merges(c, db::kSearchIndexDefaultCrisisSegments));
      }
      return with_pragma(c, "wal_autocheckpoint", "0", [&]() -> Result<int64_t> {
        db::Statement remove = RZ_TRY(c.prepare_cached(
            which == RemovedChunks::kAll
                ? "DELETE FROM chunks WHERE id IN (SELECT id FROM chunks WHERE document_id = ?1 LIMIT ?2)"
                : "DELETE FROM chunks WHERE id IN (SELECT id FROM chunks WHERE document_id = ?1"
                  " AND EXISTS (SELECT 1 FROM documents WHERE id = ?1 AND status = 'deleting') LIMIT ?2)"));
        RZ_CHECK(remove.bind_text(1, document_id));
        RZ_CHECK(remove.bind_int64(2, static_cast<int64_t>(kStoreBatchChunks)));
        RZ_CHECK(remove.run());
        return int64_t{sqlite3_changes(c.handle())};
      });
    });
    if (!removed || *removed < static_cast<int64_t>(kStoreBatchChunks)) {
      if (merges_held) {
        db::yield_to_waiting_holders(slot);
        (void)db::with_database(slot, [](db::Connection& c) { return db::resume_search_index_merges(c); });
      }
      if (!removed) return fail(std::move(removed.error()));
      total += *removed;
      break;
    }
    total += *removed;
  }
  if (total > static_cast<int64_t>(kStoreBatchChunks)) checkpoint_step(slot, log);
  return total;
}

}  // namespace

Status remove_document_chunks(db::DatabaseSlot& slot, std::string_view document_id) {
  RZ_CHECK(remove_chunks_in_batches(slot, document_id, RemovedChunks::kAll));
  return {};
}

Result<int64_t> remove_marked_document(db::DatabaseSlot& slot, std::string_view document_id) {
  const int64_t removed = RZ_TRY(remove_chunks_in_batches(slot, document_id, RemovedChunks::kWhileMarked));
  // The row goes last, so that a document cut off before is still marked;
  // chunks an ingest stored meanwhile go with it. A document no longer
  // marked (brought back by a restore) stays.
  db::yield_to_waiting_holders(slot);
  RZ_CHECK(db::with_database(slot, [&](db::Connection& c) { return db::delete_marked_document(c, document_id); }));
  return removed;
}

Result<bool> remove_marked_documents(db::DatabaseSlot& slot) {
  int64_t removed = 0;
  for (;;) {
    db::yield_to_waiting_holders(slot);
    const std::optional<std::string> id = RZ_TRY(
        db::with_database(slot, [](db::Connection& c) { return db::next_marked_document(c); }));
    if (!id) break;
    removed += RZ_TRY(remove_marked_document(slot, *id));
  }
  if (removed == 0) return false;
  const int64_t left = RZ_TRY(db::with_database(slot, [](db::Connection& c) {
    return c.query_int64("SELECT COUNT(*) FROM chunks");
  }));
  return db::index_merge_due(removed, left);
}

namespace {

// Rows of the full-text index up to which a whole merge gives way to
// building the index afresh: a few milliseconds of tokenising.
constexpr int64_t kSearchIndexResetRows = static_cast<int64_t>(kStoreBatchChunks);

// Deletes an index set aside by a reset in steps of a merge step's pages,
// each under its own hold, checkpointed as the merge's steps are.
Status drop_set_aside_search_index(db::DatabaseSlot& slot) {
  std::filesystem::path log;
  size_t unsettled_bytes = 0;
  bool dropped = false;
  for (bool first = true;; first = false) {
    if (!first) db::yield_to_waiting_holders(slot);
    const bool left = RZ_TRY(db::with_database(slot, [&](db::Connection& c) -> Result<bool> {
      if (first) log = db::log_file_path(c);
      if (first && !RZ_TRY(db::search_index_set_aside(c))) return false;
      dropped = true;
      return with_pragma(c, "wal_autocheckpoint", "0",
                         [&] { return db::drop_set_aside_search_index_step(c, db::kSearchIndexMergePages); });
    }));
    if (!left) break;
    unsettled_bytes += kSearchIndexMergeBytes;
    if (unsettled_bytes >= kUpkeepCheckpointBytes) {
      checkpoint_step(slot, log);
      unsettled_bytes = 0;
    }
  }
  if (dropped && !log.empty()) checkpoint_step(slot, log);
  return {};
}

}  // namespace

Status merge_search_index(db::DatabaseSlot& slot, bool whole) {
  if (whole) {
    db::yield_to_waiting_holders(slot);
    const bool reset = RZ_TRY(
        db::with_database(slot, [](db::Connection& c) { return db::reset_search_index(c, kSearchIndexResetRows); }));
    if (reset) return drop_set_aside_search_index(slot);
  }
  // The steps commit without the automatic checkpoint, which would copy
  // and sync the log under a step's hold; the log is checkpointed every
  // kUpkeepCheckpointBytes instead, in holds of their own.
  std::filesystem::path log;
  size_t unsettled_bytes = 0;
  Status merged;
  for (bool first = true;; first = false) {
    if (!first) db::yield_to_waiting_holders(slot);
    auto worked = db::with_database(slot, [&](db::Connection& c) -> Result<bool> {
      if (first) log = db::log_file_path(c);
      return with_pragma(c, "wal_autocheckpoint", "0",
                         [&] { return db::merge_search_index_step(c, whole && first); });
    });
    if (!worked) merged = fail(std::move(worked.error()));
    if (!worked || !*worked) break;
    unsettled_bytes += kSearchIndexMergeBytes;
    if (unsettled_bytes >= kUpkeepCheckpointBytes) {
      checkpoint_step(slot, log);
      unsettled_bytes = 0;
    }
  }
  if (!log.empty()) checkpoint_step(slot, log);
  return merged;
}

namespace {

// The upkeep of the knowledge base that runs after a command has answered:
// removing the documents marked for deletion, then merging the full-text
// index. One worker per slot at a time; a request made while it runs is
// kept and done when it ends, instead of starting another.
struct Upkeep {
  bool remove = false;
  std::optional<bool> merge;  // whether of the whole index

  void add(const Upkeep& other) {
    remove = remove || other.remove;
    if (other.merge) merge = merge.value_or(false) || *other.merge;
  }
  bool empty() const { return !remove && !merge; }
};

struct UpkeepWorkers {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<db::DatabaseSlot*, Upkeep> waiting;  // one entry per running worker
};
UpkeepWorkers& upkeep_workers() {
  static UpkeepWorkers* workers = new UpkeepWorkers();
  return *workers;
}

void run_upkeep(db::DatabaseSlot& slot, Upkeep work) {
  UpkeepWorkers& workers = upkeep_workers();
  for (;;) {
    if (work.remove) {
      // An index set aside when the program last ended is dropped first.
      if (Status dropped = drop_set_aside_search_index(slot); !dropped) {
        log::get("zedevared_uzo::rag")->warn("dropping the old search index failed: {}", to_string(dropped.error()));
      }
      auto merge_due = remove_marked_documents(slot);
      if (!merge_due) {
        log::get("zedevared_uzo::rag")->warn("removing deleted documents failed: {}", to_string(merge_due.error()));
      } else if (*merge_due) {
        work.merge = true;
      }
    }
    if (work.merge) {
      if (Status merged = merge_search_index(slot, *work.merge); !merged) {
        log::get("zedevared_uzo::rag")->warn("search index merge failed: {}", to_string(merged.error()));
      }
    }
    std::lock_guard lock(workers.mutex);
    const auto it = workers.waiting.find(&slot);
    if (it->second.empty()) {
      workers.waiting.erase(it);
      workers.idle.notify_all();
      return;
    }
    work = std::exchange(it->second, Upkeep{});
  }
}

void start_upkeep(db::DatabaseSlot& slot, const Upkeep& work) {
  UpkeepWorkers& workers = upkeep_workers();
  {
    std::lock_guard lock(workers.mutex);
    const auto [it, fresh] = workers.waiting.try_emplace(&slot);
    if (!fresh) {
      it->second.add(work);
      return;
    }
  }
  try {
    std::thread([&slot, work] { run_upkeep(slot, work); }).detach();
  } catch (const std::exception& e) {
    log::get("zedevared_uzo::rag")->warn("knowledge upkeep failed: {}", e.what());
    std::lock_guard lock(workers.mutex);
    workers.waiting.erase(&slot);
    workers.idle.notify_all();
  }
}

}  // namespace

void start_search_index_merge(db::DatabaseSlot& slot, bool whole) { start_upkeep(slot, Upkeep{.merge = whole}); }

void start_removing_marked_documents(db::DatabaseSlot& slot) { start_upkeep(slot, Upkeep{.remove = true}); }

Status delete_knowledge(db::DatabaseSlot& slot, const db::DeletionTarget& target) {
  const int64_t marked =
      RZ_TRY(db::with_database(slot, [&](db::Connection& c) { return db::mark_for_deletion(c, target); }));
  if (marked > 0) start_removing_marked_documents(slot);
  return {};
}

bool knowledge_upkeep_is_running() {
  UpkeepWorkers& workers = upkeep_workers();
  std::lock_guard lock(workers.mutex);
  return !workers.waiting.empty();
}

void wait_for_search_index_merges() {
  UpkeepWorkers& workers = upkeep_workers();
  std::unique_lock lock(workers.mutex);
  workers.idle.wait(lock, [&workers] { return workers.waiting.empty(); });
}

Result<std::vector<PendingChunk>> select_pending_chunks(db::Connection& connection,
                                                        std::span<const PendingChunk> in_flight) {
  db::Statement query = RZ_TRY(connection.prepare_cached(kPendingChunksQuery));
  // The chunks in flight still have no vector, so they may come first.
  RZ_CHECK(query.bind_int64(1, kEmbeddingBatchSize + static_cast<int64_t>(in_flight.size())));
  std::vector<PendingChunk> batch;
  while (batch.size() < static_cast<size_t>(kEmbeddingBatchSize) && RZ_TRY(query.step())) {
    if (query.column_type(0) != SQLITE_INTEGER) return fail(AppError::db(SQLITE_MISMATCH, "chunk id is no integer"));
    const int64_t id = query.column_int64(0);
    if (std::ranges::any_of(in_flight, [&](const PendingChunk& chunk) { return chunk.id == id; })) continue;
    batch.push_back({id, RZ_TRY(query.column_text(1))});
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
