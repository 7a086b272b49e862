// The knowledge base's two costly paths on one encrypted test profile, each
// beside a floor measured in the same run on the same database:
//  1. Ingest of a ~20 MB mixed Arabic/English .txt (read, normalise, chunk,
//     `chunks` + `chunks_fts` rows) through add_documents with no embedding
//     model installed, beside two floors: the write set ingest must make
//     (the same chunk rows and full-text rows on the same connection, in the
//     same batches of kStoreBatchChunks, one transaction and one hold of the
//     database each, committed as ingest commits them), the same rows in one
//     transaction, and the search texts alone into a scratch FTS5 table
//     (same tokenizer) in one transaction. All figures are MB of
//     the source file per second, so each ratio is the floor's time over
//     ingest's. Then the peak memory of one ingest of a file at the
//     extraction limit, beside its goal of 4 times the text plus 64 MiB, and
//     the answer times of get_settings and list_conversations during
//     another such ingest (and the merge of its index segments that it
//     leaves running) beside the same calls when idle. Every figure is
//     timed after that merge of the ingest before it has ended.
//  2. The choice of a batch (select_pending_chunks) among the 2,000 chunks
//     without a vector of one ready document, beside the same choice while a
//     document of 100,000 chunks is still being stored ('processing', no
//     vectors, its id sorting first); it needs no engine and runs first.
//     Then the embedding pass over 2,000 short chunks through the real engine
//     and the tiny model, beside the same batches of 16 inputs ("passage: " and
//     the chunk) sent straight to /v1/embeddings of the same running server.
//     Without the real engine (scripts/build-engine.sh) this part is skipped.
//  3. The same pass on one document of 100,000 chunks whose last 3,200 have
//     no vector: the time to choose a batch (beside the same statement
//     walking the document's chunks by idx_chunks_doc), the pass beside the
//     same batches sent directly, and the answer times of get_settings and
//     list_conversations during the pass beside the same calls when idle.
//  4. Deletions: the slowest answers of get_settings, list_conversations and
//     list_documents, each sent every 50 ms, beside delete_document of a
//     document of 38,000 chunks, delete_conversation of a conversation
//     holding one and delete_assistant of an assistant holding one, until
//     the rows are gone and the index merged, beside the same calls when
//     idle; list_documents with a document of 38,000 chunks in the profile
//     beside the same with one of 10 chunks; and the removal's steps timed
//     kind by kind (chunk batches, the index built afresh, the steps
//     deleting the old one's pages or merging, checkpoints).
//
// Usage: rz_bench_knowledge [runs] [cores] [parts...]   (default 3 runs,
// medians printed; cores counted for the engine's threads, default 4: on a
// computer busy with other work fewer threads keep the engine from stalling
// at its own barriers, which would swamp both sides of every ratio; parts
// among choice, memory, answers, ingest, pass and deletions, default all of
// them)
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

#include <sqlite3.h>

#include "app/state.h"
#include "chat/history.h"
#include "bench_support.h"
#include "commands/command_table.h"
#include "commands/knowledge_commands.h"
#include "core/text.h"
#include "db/documents.h"
#include "models/hardware.h"
#include "providers/embeddings.h"
#include "providers/launch_planning.h"
#include "rag/embedding_pass.h"
#include "rag/extract.h"
#include "rag/ingest.h"
#include "rag/store.h"
#include "support/command_harness.h"
#include "support/tiny_gguf.h"

namespace zu = zedevared_uzo;
namespace fs = std::filesystem;
using zu::bench::check;
using zu::bench::Clock;

namespace {

constexpr size_t kFileBytes = 20 * 1024 * 1024;
constexpr size_t kPassChunks = 2000;
constexpr size_t kLargeChunks = 100000;
constexpr size_t kLargePending = 3200;
constexpr const char* kEmbeddingKey = "multilingual-e5-small@Q8_0";

const std::vector<std::string> kEnglish = {"library", "knowledge", "document", "the", "of",      "reading",
                                           "city",    "public",    "report",   "and", "history", "science",
                                           "river",   "market",    "teacher",  "in",  "new",     "old"};
const std::vector<std::string> kArabic = {"المكتبة", "المعرفة", "تقرير",   "في",     "من",    "المدينة",
                                          "العامة",  "القراءة", "التاريخ", "العلوم", "النهر", "السوق",
                                          "المعلم",  "كتاب",    "جديد",    "قديم",   "على",   "إلى"};

// A sentence of 6 to 15 words, Arabic or English by turns at random.
std::string sentence(std::mt19937& rng) {
  const auto& words = rng() % 2 == 0 ? kArabic : kEnglish;
  const size_t n = 6 + rng() % 10;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += words[rng() % words.size()];
  }
  return out + ". ";
}

// Paragraphs of 1 to 8 sentences separated by blank lines, up to `bytes`.
std::string mixed_text(size_t bytes, std::mt19937& rng) {
  std::string text;
  text.reserve(bytes + 4096);
  while (text.size() < bytes) {
    const size_t sentences = 1 + rng() % 8;
    for (size_t i = 0; i < sentences; ++i) text += sentence(rng);
    text += "\n\n";
  }
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

template <class F>
auto with_db(zu::state::AppState& st, F&& f) {
  return zu::db::with_database(st.db, std::forward<F>(f));
}

// ---- 1. ingest -------------------------------------------------------------

// add_documents of the one file; the document is deleted afterwards so that
// every run starts from the same database.
double timed_ingest(zu::state::AppState& st, const std::string& path, const std::string& conversation) {
  const auto ctx = zu::commands::knowledge_context(st);
  const auto start = Clock::now();
  auto docs = check(zu::rag::add_documents(ctx, {{path}, std::nullopt, conversation}, {}), "add_documents");
  const double seconds = zu::bench::seconds_since(start);
  // The merge of its index segments that the ingest leaves running: over
  // before the next figure is timed.
  zu::rag::wait_for_search_index_merges();
  if (docs.size() != 1 || docs[0].status != "ready") zu::bench::die("the document is not ready");
  check(with_db(st, [&](zu::db::Connection& c) { return c.execute_batch("DELETE FROM documents;"); }), "delete");
  return seconds;
}

// The same search texts into a fresh FTS5 table: one statement, one
// transaction, rowids 1, 2, ... as the chunk ids would be.
double timed_raw_fts(zu::state::AppState& st, const std::vector<zu::rag::ExtractedChunk>& chunks) {
  check(with_db(st,
                [](zu::db::Connection& c) {
                  return c.execute_batch(
                      "DROP TABLE IF EXISTS bench_fts;"
                      "CREATE VIRTUAL TABLE bench_fts USING fts5(content_norm, "
                      "tokenize = 'unicode61 remove_diacritics 2');");
                }),
        "scratch table");
  const auto start = Clock::now();
  check(with_db(st,
                [&](zu::db::Connection& c) -> zu::Status {
                  RZ_CHECK(c.execute_batch("BEGIN;"));
                  auto insert = RZ_TRY(c.prepare("INSERT INTO bench_fts (rowid, content_norm) VALUES (?1, ?2)"));
                  for (size_t i = 0; i < chunks.size(); ++i) {
                    RZ_CHECK(insert.bind_int64(1, static_cast<int64_t>(i + 1)));
                    RZ_CHECK(insert.bind_text_unowned(2, chunks[i].content_norm));
                    RZ_CHECK(insert.run());
                    sqlite3_reset(insert.handle());
                  }
                  return c.execute_batch("COMMIT;");
                }),
        "raw FTS5 insert");
  const double seconds = zu::bench::seconds_since(start);
  check(with_db(st, [](zu::db::Connection& c) { return c.execute_batch("DROP TABLE bench_fts;"); }), "drop");
  return seconds;
}

// A new "processing" document of the conversation; its id.
std::string new_document(zu::state::AppState& st, const std::string& conversation) {
  return check(with_db(st,
                       [&](zu::db::Connection& c) {
                         return zu::db::insert_document(
                             c, {"store.txt", "/store.txt", "text/plain", 1, std::nullopt, conversation});
                       }),
               "store document")
      .id;
}

void delete_documents(zu::state::AppState& st) {
  check(with_db(st, [&](zu::db::Connection& c) { return c.execute_batch("DELETE FROM documents;"); }), "delete");
}

// Inserts chunks [at, end) of one document with their full-text rows.
zu::Status insert_rows(zu::db::Connection& c, const std::string& id,
                       const std::vector<zu::rag::ExtractedChunk>& chunks, size_t at, size_t end) {
  auto chunk = RZ_TRY(c.prepare("INSERT INTO chunks (document_id, ord, page, content) VALUES (?1, ?2, NULL, ?3)"));
  auto fts = RZ_TRY(c.prepare("INSERT INTO chunks_fts (rowid, content_norm) VALUES (?1, ?2)"));
  RZ_CHECK(chunk.bind_text_unowned(1, id));
  for (size_t i = at; i < end; ++i) {
    RZ_CHECK(chunk.bind_int64(2, chunks[i].ord));
    RZ_CHECK(chunk.bind_text_unowned(3, chunks[i].content));
    RZ_CHECK(chunk.run());
    sqlite3_reset(chunk.handle());
    RZ_CHECK(fts.bind_int64(1, sqlite3_last_insert_rowid(c.handle())));
    RZ_CHECK(fts.bind_text_unowned(2, chunks[i].content_norm));
    RZ_CHECK(fts.run());
    sqlite3_reset(fts.handle());
  }
  return {};
}

// The write set ingest must make, and nothing else: the chunk rows and their
// full-text rows of one document, then the document marked ready. Batched:
// in batches of kStoreBatchChunks, each its own transaction under its own
// hold of the database, as ingest keeps the window answering, committed
// plainly: no checkpoint at a batch, the index merging at each commit as it
// does by default, the ready mark synced in full with the checkpoint of the
// whole log (ingest itself holds the merges back and checkpoints in steps).
// Not batched: all rows in one transaction under one hold.
double timed_write_set(zu::state::AppState& st, const std::vector<zu::rag::ExtractedChunk>& chunks,
                       const std::string& conversation, bool batched) {
  const std::string id = new_document(st, conversation);
  const size_t batch = batched ? zu::rag::kStoreBatchChunks : chunks.size();
  const auto start = Clock::now();
  for (size_t at = 0; at < chunks.size(); at += batch) {
    const size_t end = std::min(chunks.size(), at + batch);
    check(with_db(st,
                  [&](zu::db::Connection& c) -> zu::Status {
                    if (batched) RZ_CHECK(c.execute_batch("PRAGMA wal_autocheckpoint = 0;"));
                    RZ_CHECK(c.execute_batch("BEGIN;"));
                    RZ_CHECK(insert_rows(c, id, chunks, at, end));
                    RZ_CHECK(c.execute_batch("COMMIT;"));
                    return batched ? c.execute_batch("PRAGMA wal_autocheckpoint = 1000;") : zu::Status{};
                  }),
          "write set");
  }
  check(with_db(st,
                [&](zu::db::Connection& c) -> zu::Status {
                  if (batched) RZ_CHECK(c.execute_batch("PRAGMA synchronous = FULL;"));
                  RZ_CHECK(zu::db::set_document_status(c, id, "ready", std::nullopt));
                  return batched ? c.execute_batch("PRAGMA synchronous = NORMAL;") : zu::Status{};
                }),
        "write set ready");
  const double seconds = zu::bench::seconds_since(start);
  delete_documents(st);
  return seconds;
}

// store_document_in_batches alone on the extracted chunks (no reading or
// chunking): shows how ingest's time splits between extraction and rows.
double timed_store(zu::state::AppState& st, const std::vector<zu::rag::ExtractedChunk>& chunks,
                   const std::string& conversation) {
  const std::string id = new_document(st, conversation);
  const auto start = Clock::now();
  check(zu::rag::store_document_in_batches(st.db, id, chunks), "store chunks");
  const double seconds = zu::bench::seconds_since(start);
  zu::rag::wait_for_search_index_merges();
  delete_documents(st);
  return seconds;
}

// Resident memory of this process (VmRSS) and its peak since the last
// reset_peak_memory (VmHWM), in bytes.
uint64_t proc_status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

void reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// One ingest of a file of mixed text at the extraction limit: the peak of
// resident memory above what the process held before it.
// A file of mixed text just under the extraction limit.
fs::path write_limit_file(zu::app::CommandHarness& h) {
  const uint64_t limit = zu::rag::default_extract_options().limits.max_text_bytes;
  const fs::path path = h.paths().documents / "limit.txt";
  std::mt19937 rng(99);
  std::string text = mixed_text(limit - 64 * 1024, rng);
  text.resize(std::min<size_t>(text.size(), limit));
  while (!text.empty() && zu::is_utf8_continuation(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (!text.empty()) text.pop_back();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void bench_peak_memory(zu::app::CommandHarness& h, const std::string& conversation) {
  zu::state::AppState& st = h.state();
  const fs::path path = write_limit_file(h);
  const double text_mib = static_cast<double>(fs::file_size(path)) / (1 << 20);
  // Heap freed by the runs before goes back to the system first, so that the
  // ingest cannot hide its peak in memory the process already held.
  malloc_trim(0);
  reset_peak_memory();
  const uint64_t before = proc_status_bytes("VmRSS:");
  const auto start = Clock::now();
  (void)timed_ingest(st, path.string(), conversation);
  const double seconds = zu::bench::seconds_since(start);
  const double peak_mib = static_cast<double>(proc_status_bytes("VmHWM:") - before) / (1 << 20);
  const double goal_mib = 4 * text_mib + 64;
  std::printf("peak memory of one ingest at the extraction limit (%.1f MiB of text, %.2f s)\n", text_mib, seconds);
  std::printf("  peak above the process's own: %.1f MiB; goal <= 4 x text + 64 MiB = %.1f MiB (%s)\n", peak_mib,
              goal_mib, peak_mib <= goal_mib ? "met" : "NOT met");
  fs::remove(path);
}

void bench_ingest(zu::app::CommandHarness& h, const std::string& conversation, int runs) {
  zu::state::AppState& st = h.state();
  std::mt19937 rng(20261216);
  const fs::path path = h.paths().documents / "mixed.txt";
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << mixed_text(kFileBytes, rng);
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;

  const auto extract_start = Clock::now();
  const auto chunks = check(zu::rag::extract_document_text(path, zu::rag::default_extract_options()), "extract");
  const double extract_s = zu::bench::seconds_since(extract_start);
  size_t norm_bytes = 0;
  for (const auto& c : chunks) norm_bytes += c.content_norm.size();

  std::vector<double> ingest_s, raw_s, floor_s, one_s;
  for (int i = 0; i < runs; ++i) {
    raw_s.push_back(timed_raw_fts(st, chunks));
    // Which floor goes first alternates, so that neither always meets the
    // database's pages fresh.
    if (i % 2 == 0) one_s.push_back(timed_write_set(st, chunks, conversation, false));
    floor_s.push_back(timed_write_set(st, chunks, conversation, true));
    if (i % 2 == 1) one_s.push_back(timed_write_set(st, chunks, conversation, false));
    ingest_s.push_back(timed_ingest(st, path.string(), conversation));
    std::printf(
        "  run %d: ingest %.2f s (%.1f MB/s) | write set batched %.2f s (%.1f MB/s) | one transaction %.2f s "
        "(%.1f MB/s) | raw FTS5 %.2f s (%.1f MB/s)\n",
        i + 1, ingest_s.back(), mb / ingest_s.back(), floor_s.back(), mb / floor_s.back(), one_s.back(),
        mb / one_s.back(), raw_s.back(), mb / raw_s.back());
  }
  const double store_s = timed_store(st, chunks, conversation);
  const double ingest = median(ingest_s), raw = median(raw_s), floor = median(floor_s), one = median(one_s);
  std::printf("ingest of a %.1f MB mixed Arabic/English .txt, %zu chunks, %.1f MB of search text, %d runs (medians)\n",
              mb, chunks.size(), static_cast<double>(norm_bytes) / 1e6, runs);
  std::printf("  ingest (read, normalise, chunk, chunks + chunks_fts rows): %.1f MB/s\n", mb / ingest);
  std::printf("  write-set floor, batched (chunk + full-text rows, batches of %zu, one transaction each): %.1f MB/s\n",
              zu::rag::kStoreBatchChunks, mb / floor);
  std::printf("  write-set floor, one transaction (the same rows): %.1f MB/s\n", mb / one);
  std::printf("  raw FTS5 insert of the same search texts, one transaction: %.1f MB/s\n", mb / raw);
  // Each run's ingest beside the one-transaction floor of the same run, so
  // that a run slowed down by other work on the computer weighs on both.
  std::vector<double> pairs;
  for (size_t i = 0; i < ingest_s.size(); ++i) pairs.push_back(ratio(one_s[i], ingest_s[i]));
  std::printf(
      "  ratio to the one-transaction floor %.3f (median of the runs' pairs %.3f; goal >= 0.75); to the batched "
      "floor %.3f; batched floor / one transaction %.3f; to raw FTS5 %.3f\n",
      ratio(one, ingest), median(pairs), ratio(floor, ingest), ratio(one, floor), ratio(raw, ingest));
  std::printf("  parts of ingest, once each: extraction %.2f s (%.1f MB/s), store_document_in_batches %.2f s (%.1f MB/s)\n",
              extract_s, mb / extract_s, store_s, mb / store_s);
}

// ---- 2. embedding pass -----------------------------------------------------

// A ready document of kPassChunks chunks of at most 200 characters.
void store_pass_chunks(zu::state::AppState& st, const std::string& conversation) {
  std::mt19937 rng(7);
  std::vector<zu::rag::ExtractedChunk> chunks;
  for (size_t i = 0; i < kPassChunks; ++i) {
    std::string text = sentence(rng) + sentence(rng);
    text = zu::truncate_chars(text, 200);
    chunks.push_back({std::nullopt, text, text, static_cast<int64_t>(i)});
  }
  check(with_db(st,
                [&](zu::db::Connection& c) -> zu::Status {
                  zu::db::NewDocument doc{"pass.txt", "/pass.txt", "text/plain", 1, std::nullopt, conversation};
                  const auto info = RZ_TRY(zu::db::insert_document(c, doc));
                  return zu::rag::store_document_chunks(c, info.id, chunks);
                }),
        "pass chunks");
}

void clear_embeddings(zu::state::AppState& st) {
  check(with_db(st, [](zu::db::Connection& c) { return c.execute_batch("UPDATE chunks SET embedding = NULL;"); }),
        "clear embeddings");
}

double timed_pass(zu::state::AppState& st) {
  clear_embeddings(st);
  const auto start = Clock::now();
  const auto count = check(zu::rag::embedding_pass(zu::commands::knowledge_context(st), {}), "embedding pass");
  const double seconds = zu::bench::seconds_since(start);
  if (count.value_or(0) != kPassChunks) zu::bench::die("the pass embedded " + std::to_string(count.value_or(0)));
  return seconds;
}

// The pass's inputs in its batches: the chunks (those `where` picks) in id
// order, 16 at a time.
std::vector<std::vector<std::string>> pass_batches(zu::state::AppState& st, const std::string& prefix,
                                                   const std::string& where = "1") {
  const auto contents = check(with_db(st,
                                      [&](zu::db::Connection& c) -> zu::Result<std::vector<std::string>> {
                                        std::vector<std::string> out;
                                        auto q = RZ_TRY(
                                            c.prepare("SELECT content FROM chunks WHERE " + where + " ORDER BY id"));
                                        while (RZ_TRY(q.step())) out.push_back(RZ_TRY(q.column_text(0)));
                                        return out;
                                      }),
                              "chunk contents");
  std::vector<std::vector<std::string>> batches;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (i % zu::rag::kEmbeddingBatchSize == 0) batches.emplace_back();
    batches.back().push_back(prefix + contents[i]);
  }
  return batches;
}

// The running embedding server, reached as the provider reaches it.
zu::models::LocalEndpoint embedding_endpoint(zu::state::AppState& st, const std::string& model) {
  zu::providers::LocalProvider& provider = *st.local_provider;
  const auto assessment = zu::providers::assess_launch(provider, model, zu::models::ServerRole::kEmbedding);
  auto options = zu::providers::server_options_for(provider, zu::models::ServerRole::kEmbedding, model);
  options.context = assessment.launch_context;
  return check(st.engine->ensure_engine(zu::models::ServerRole::kEmbedding, options), "embedding engine");
}

double timed_direct(zu::state::AppState& st, const zu::models::LocalEndpoint& endpoint, const std::string& model,
                    const std::vector<std::vector<std::string>>& batches) {
  const auto start = Clock::now();
  for (const auto& inputs : batches) {
    auto request = zu::models::local_request(endpoint, "/v1/embeddings");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = zu::dump_compact(zu::Json{{"input", inputs}, {"model", model}});
    const auto response = check(st.http->fetch(request), "direct request");
    if (response.head.status != 200) zu::bench::die("direct request: status " + std::to_string(response.head.status));
    const auto vectors = check(zu::providers::parse_embeddings_response(response.body), "direct response");
    if (vectors.size() != inputs.size()) zu::bench::die("direct response: wrong count");
  }
  return zu::bench::seconds_since(start);
}

// ---- 3. the embedding pass on a large document ---------------------------

// One ready document of kLargeChunks short chunks, all embedded (with a
// vector of `dimension` zeros) but the last kLargePending.
void store_large_document(zu::state::AppState& st, const std::string& conversation, size_t dimension) {
  std::mt19937 rng(11);
  std::vector<zu::rag::ExtractedChunk> chunks;
  chunks.reserve(kLargeChunks);
  for (size_t i = 0; i < kLargeChunks; ++i) {
    std::string text = zu::truncate_chars(sentence(rng) + sentence(rng), 200);
    chunks.push_back({std::nullopt, text, text, static_cast<int64_t>(i)});
  }
  check(with_db(st,
                [&](zu::db::Connection& c) -> zu::Status {
                  zu::db::NewDocument doc{"large.txt", "/large.txt", "text/plain", 1, std::nullopt, conversation};
                  const auto info = RZ_TRY(zu::db::insert_document(c, doc));
                  RZ_CHECK(zu::rag::store_document_chunks(c, info.id, chunks));
                  auto embed = RZ_TRY(c.prepare("UPDATE chunks SET embedding = ?1 WHERE id <= ?2"));
                  RZ_CHECK(embed.bind_blob(1, std::vector<unsigned char>(dimension * 4, 0)));
                  RZ_CHECK(embed.bind_int64(2, RZ_TRY(c.query_int64("SELECT max(id) FROM chunks")) -
                                                   static_cast<int64_t>(kLargePending)));
                  RZ_CHECK(embed.run());
                  return c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
                }),
        "large document");
}

// Milliseconds of one run of the batch choice; `indexed_by` forces the
// statement onto another index (the walk it took before there was an index
// of chunks without a vector).
double choice_ms(zu::state::AppState& st, const std::string& indexed_by = "") {
  std::string sql(zu::rag::kPendingChunksQuery);
  if (!indexed_by.empty()) sql.replace(sql.find("chunks c"), 8, "chunks c INDEXED BY " + indexed_by);
  const auto start = Clock::now();
  const auto rows = check(with_db(st,
                                  [&](zu::db::Connection& c) -> zu::Result<size_t> {
                                    auto q = RZ_TRY(c.prepare(sql));
                                    RZ_CHECK(q.bind_int64(1, zu::rag::kEmbeddingBatchSize));
                                    size_t n = 0;
                                    while (RZ_TRY(q.step())) ++n;
                                    return n;
                                  }),
                          "choice");
  const double ms = zu::bench::seconds_since(start) * 1000;
  if (rows != static_cast<size_t>(zu::rag::kEmbeddingBatchSize)) zu::bench::die("the choice found too few chunks");
  return ms;
}

std::string query_plan(zu::state::AppState& st) {
  return check(with_db(st,
                       [](zu::db::Connection& c) -> zu::Result<std::string> {
                         auto q = RZ_TRY(c.prepare("EXPLAIN QUERY PLAN " + std::string(zu::rag::kPendingChunksQuery)));
                         std::string out;
                         while (RZ_TRY(q.step())) out += (out.empty() ? "" : "; ") + RZ_TRY(q.column_text(3));
                         return out;
                       }),
               "query plan");
}

// Milliseconds of each of `times` batch choices as the pass makes them.
std::vector<double> pass_choices_ms(zu::state::AppState& st, int times) {
  std::vector<double> out;
  for (int i = 0; i < times; ++i) {
    const auto start = Clock::now();
    const auto batch =
        check(with_db(st, [](zu::db::Connection& c) { return zu::rag::select_pending_chunks(c); }), "batch choice");
    out.push_back(zu::bench::seconds_since(start) * 1000);
    if (batch.size() != static_cast<size_t>(zu::rag::kEmbeddingBatchSize)) zu::bench::die("the choice found too few");
  }
  return out;
}

// The batch choice among the chunks of a ready document, then again while
// a document of kLargeChunks chunks is being stored. That document's id
// sorts before the ready one's, so a walk of every pending chunk by document
// meets all of its chunks first.
void bench_choice_beside_processing(zu::app::CommandHarness& h, const std::string& conversation) {
  zu::state::AppState& st = h.state();
  delete_documents(st);
  store_pass_chunks(st, conversation);
  const double alone = median(pass_choices_ms(st, 201));
  check(with_db(st,
                [&](zu::db::Connection& c) -> zu::Status {
                  zu::db::NewDocument doc{"stored.txt", "/stored.txt", "text/plain", 1, std::nullopt, conversation};
                  const auto info = RZ_TRY(zu::db::insert_document(c, doc));
                  // An id that sorts before any other.
                  const std::string id = "00000000-0000-4000-8000-000000000000";
                  auto first = RZ_TRY(c.prepare("UPDATE documents SET id = ?2 WHERE id = ?1"));
                  RZ_CHECK(first.bind_text(1, info.id));
                  RZ_CHECK(first.bind_text(2, id));
                  RZ_CHECK(first.run());
                  auto fill = RZ_TRY(c.prepare(
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                      "INSERT INTO chunks (document_id, ord, content) SELECT ?2, i, 'a chunk still being stored' FROM n"));
                  RZ_CHECK(fill.bind_int64(1, static_cast<int64_t>(kLargeChunks)));
                  RZ_CHECK(fill.bind_text(2, id));
                  return fill.run();
                }),
        "processing document");
  const double beside = median(pass_choices_ms(st, 201));
  std::printf(
      "batch choice (select_pending_chunks), medians of 201: among %zu pending chunks of a ready document "
      "%.4f ms | beside a 'processing' document of %zu pending chunks %.4f ms | ratio %.2f (goal <= 2)\n",
      kPassChunks, alone, kLargeChunks, beside, ratio(beside, alone));
  std::printf("  query plan: %s\n", query_plan(st).c_str());
  delete_documents(st);
}

// Answer times of get_settings and list_conversations, called by turns
// every 20 ms from another thread until `stop` is set.
struct CommandTimes {
  std::vector<double> ms;
  double share_within(double limit) const {
    if (ms.empty()) return 0;
    return static_cast<double>(std::count_if(ms.begin(), ms.end(), [&](double v) { return v <= limit; })) /
           static_cast<double>(ms.size());
  }
  double percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
  }
};

void call_commands(zu::app::CommandHarness& h, const std::atomic<bool>& stop, CommandTimes& times) {
  for (size_t i = 0; !stop.load(); ++i) {
    const auto start = Clock::now();
    const auto r = h.call(i % 2 == 0 ? "get_settings" : "list_conversations");
    times.ms.push_back(zu::bench::seconds_since(start) * 1000);
    if (r.answer.kind != zu::app::Answered::Kind::kOk) zu::bench::die("a command failed during the pass");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void clear_pending(zu::state::AppState& st) {
  check(with_db(st,
                [](zu::db::Connection& c) {
                  return c.execute_batch("UPDATE chunks SET embedding = NULL WHERE id > (SELECT max(id) FROM chunks) - " +
                                         std::to_string(kLargePending) + ";");
                }),
        "clear pending");
}

// Answer times of get_settings and list_conversations during one ingest of
// a file at the extraction limit (tens of thousands of chunks stored in
// batches), beside the same calls while idle.
void bench_answers_during_ingest(zu::app::CommandHarness& h, const std::string& conversation) {
  const fs::path path = write_limit_file(h);
  CommandTimes idle, during;
  {
    std::atomic<bool> stop{false};
    std::thread caller([&] { call_commands(h, stop, idle); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    caller.join();
  }
  std::atomic<bool> stop{false};
  std::thread caller([&] { call_commands(h, stop, during); });
  const auto start = Clock::now();
  const auto docs = check(zu::rag::add_documents(zu::commands::knowledge_context(h.state()),
                                                 {{path.string()}, std::nullopt, conversation}, {}),
                          "add_documents");
  const double seconds = zu::bench::seconds_since(start);
  // The calls go on while the merge that the ingest leaves running ends.
  zu::rag::wait_for_search_index_merges();
  stop = true;
  caller.join();
  if (docs.size() != 1 || docs[0].status != "ready") zu::bench::die("the document is not ready");
  delete_documents(h.state());
  std::printf("get_settings + list_conversations during an ingest at the extraction limit (%.2f s): %zu calls, "
              "p50 %.2f ms, p90 %.2f ms, max %.2f ms | idle: %zu calls, p50 %.2f ms, p90 %.2f ms, max %.2f ms\n",
              seconds, during.ms.size(), during.percentile(0.5), during.percentile(0.9), during.percentile(1.0),
              idle.ms.size(), idle.percentile(0.5), idle.percentile(0.9), idle.percentile(1.0));
  fs::remove(path);
}

void bench_large_pass(zu::app::CommandHarness& h, const std::string& conversation, const zu::models::LocalEndpoint& endpoint,
                      const std::string& model, const std::string& prefix, size_t dimension, int runs) {
  zu::state::AppState& st = h.state();
  delete_documents(st);
  const auto stored_at = Clock::now();
  store_large_document(st, conversation, dimension);
  std::printf("embedding pass on one document of %zu chunks, the last %zu without a vector (stored in %.1f s)\n",
              kLargeChunks, kLargePending, zu::bench::seconds_since(stored_at));

  // The choice of a batch with the pending chunks last.
  std::printf("  query plan: %s\n", query_plan(st).c_str());
  std::vector<double> choices;
  for (int i = 0; i < 41; ++i) choices.push_back(choice_ms(st));
  std::vector<double> walks;
  for (int i = 0; i < std::min(runs, 3); ++i) walks.push_back(choice_ms(st, "idx_chunks_doc"));
  std::printf("  choice of a batch: median %.3f ms (goal <= 20 ms); the same statement walking idx_chunks_doc: "
              "median %.1f ms\n",
              median(choices), median(walks));

  const auto batches = pass_batches(st, prefix, "embedding IS NULL");
  CommandTimes idle;
  {
    std::atomic<bool> stop{false};
    std::thread caller([&] { call_commands(h, stop, idle); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    caller.join();
  }
  std::vector<double> pass_s, direct_s;
  CommandTimes during;
  // The same calls run beside the direct requests too, so that both sides
  // share the computer with them alike.
  auto direct_with_calls = [&] {
    CommandTimes beside;
    std::atomic<bool> stop{false};
    std::thread caller([&] { call_commands(h, stop, beside); });
    direct_s.push_back(timed_direct(st, endpoint, model, batches));
    stop = true;
    caller.join();
  };
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) direct_with_calls();
    clear_pending(st);
    std::atomic<bool> stop{false};
    std::thread caller([&] { call_commands(h, stop, during); });
    const auto start = Clock::now();
    const auto count = check(zu::rag::embedding_pass(zu::commands::knowledge_context(st), {}), "large pass");
    pass_s.push_back(zu::bench::seconds_since(start));
    stop = true;
    caller.join();
    if (count.value_or(0) != kLargePending) zu::bench::die("the large pass embedded " + std::to_string(count.value_or(0)));
    if (i % 2 == 1) direct_with_calls();
    std::printf("  run %d: pass %.3f s (%.0f chunks/s) | direct %.3f s (%.0f chunks/s)\n", i + 1, pass_s.back(),
                kLargePending / pass_s.back(), direct_s.back(), kLargePending / direct_s.back());
  }
  const double pass = median(pass_s), direct = median(direct_s);
  std::printf("  pass: %.0f chunks/s; direct /v1/embeddings, same batches and server: %.0f chunks/s; ratio %.3f "
              "(goal >= 0.97)\n",
              kLargePending / pass, kLargePending / direct, ratio(direct, pass));
  std::printf("  get_settings + list_conversations during the pass: %zu calls, %.1f%% within 50 ms (goal >= 90%%), "
              "p50 %.2f ms, p90 %.2f ms, max %.2f ms | idle: %zu calls, %.1f%% within 50 ms, p50 %.2f ms, p90 %.2f ms\n",
              during.ms.size(), 100 * during.share_within(50), during.percentile(0.5), during.percentile(0.9),
              during.percentile(1.0), idle.ms.size(), 100 * idle.share_within(50), idle.percentile(0.5),
              idle.percentile(0.9));
  delete_documents(st);
}

void bench_pass(zu::app::CommandHarness& h, const std::string& conversation, int runs) {
  zu::state::AppState& st = h.state();
  const fs::path real = RZ_REAL_LLAMA_SERVER;
  if (!fs::exists(real)) {
    std::printf("embedding pass: skipped, the real engine is not built (scripts/build-engine.sh build/default)\n");
    return;
  }
  st.engine->set_config({real, real, zu::models::EngineBackend::kCpu});
  st.engine->publish_ready(true);
  zu::testing::write_tiny_gguf(st.models_dir / (std::string(kEmbeddingKey) + ".gguf"));
  store_pass_chunks(st, conversation);

  const auto ctx = zu::commands::knowledge_context(st);
  const auto choice = zu::rag::resolve_embedding_model(ctx);
  if (!choice || choice->key != kEmbeddingKey) zu::bench::die("the tiny model is not the embedding model");
  const auto model = check(zu::providers::resolve_provider(ctx.providers, choice->key), "provider").second;
  const auto batches = pass_batches(st, choice->passage_prefix);
  // Starts the server as the pass would and warms it with one batch; the
  // pass then finds it running with the same options.
  const auto endpoint = embedding_endpoint(st, model);
  timed_direct(st, endpoint, model, {batches.front()});

  std::vector<double> pass_s, direct_s;
  for (int i = 0; i < runs; ++i) {
    // Which goes first alternates: the server's speed drifts with the load
    // on the computer, and the first of the two should not always pay it.
    if (i % 2 == 0) direct_s.push_back(timed_direct(st, endpoint, model, batches));
    pass_s.push_back(timed_pass(st));
    if (i % 2 == 1) direct_s.push_back(timed_direct(st, endpoint, model, batches));
    std::printf("  run %d: pass %.3f s (%.0f chunks/s) | direct %.3f s (%.0f chunks/s)\n", i + 1, pass_s.back(),
                kPassChunks / pass_s.back(), direct_s.back(), kPassChunks / direct_s.back());
  }
  const double pass = median(pass_s), direct = median(direct_s);
  std::printf(
      "embedding pass over %zu chunks (<= 200 characters, %zu batches of 16, prefix \"%s\"), real engine, "
      "tiny model, %d runs (medians)\n",
      kPassChunks, batches.size(), choice->passage_prefix.c_str(), runs);
  std::printf("  pass: %.0f chunks/s; direct /v1/embeddings, same batches and server: %.0f chunks/s\n",
              kPassChunks / pass, kPassChunks / direct);
  std::printf("  ratio %.3f (goal >= 0.95)\n", ratio(direct, pass));

  const auto probe = zu::providers::parse_embeddings_response(
      check(st.http->fetch([&] {
              auto request = zu::models::local_request(endpoint, "/v1/embeddings");
              request.headers.emplace_back("Content-Type", "application/json");
              request.body = zu::dump_compact(zu::Json{{"input", batches.front()}, {"model", model}});
              return request;
            }()),
            "dimension probe")
          .body);
  const size_t dimension = probe && !probe->empty() ? probe->front().size() : 0;
  if (dimension == 0) zu::bench::die("no vector from the dimension probe");
  bench_large_pass(h, conversation, endpoint, model, choice->passage_prefix, dimension, runs);
}

// ---- 4. deletions ---------------------------------------------------------

constexpr size_t kDeletionChunks = 38000;

// `n` chunks of mixed text of about 900 characters each.
std::vector<zu::rag::ExtractedChunk> deletion_chunks(size_t n) {
  std::mt19937 rng(5);
  std::vector<zu::rag::ExtractedChunk> chunks;
  chunks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    while (zu::utf8_char_count(text) < 900) text += sentence(rng);
    chunks.push_back({std::nullopt, text, text, static_cast<int64_t>(i)});
  }
  return chunks;
}

// One ready document of the chunks, of a new conversation or of a new
// assistant, stored as ingest stores them (its index segments merged, its
// log checkpointed); the owner's id and the document's.
std::pair<std::string, std::string> store_owned_document(zu::app::CommandHarness& h,
                                                         const std::vector<zu::rag::ExtractedChunk>& chunks,
                                                         bool assistant) {
  zu::state::AppState& st = h.state();
  const std::string owner =
      assistant ? h.call_json("save_assistant", zu::Json{{"assistant", {{"name", "a"}, {"temperature", 0.5},
                                                                         {"topP", 0.9}, {"maxTokens", 1}}}})
                      .answer.value["id"]
                      .get<std::string>()
                : h.call("create_conversation").answer.value["id"].get<std::string>();
  const std::string id = check(with_db(st,
                                       [&](zu::db::Connection& c) {
                                         return zu::db::insert_document(
                                             c, {"store.txt", "/store.txt", "text/plain", 1,
                                                 assistant ? std::optional(owner) : std::nullopt,
                                                 assistant ? std::nullopt : std::optional(owner)});
                                       }),
                               "store document")
                           .id;
  auto stored = check(zu::rag::store_document_in_batches(st.db, id, chunks), "store");
  if (!stored) zu::bench::die("the document went while it was stored");
  zu::rag::wait_for_search_index_merges();
  check(with_db(st, [](zu::db::Connection& c) { return c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); }),
        "checkpoint");
  return {owner, id};
}

// The three commands the window sends while a deletion is removed, each from
// a thread of its own every 50 ms, as the page's views poll them.
constexpr std::array<const char*, 3> kPolledCommands = {"get_settings", "list_conversations", "list_documents"};

struct PolledTimes {
  std::array<CommandTimes, 3> of;
};

// Calls the three commands until `stop`; each call's answer time.
void poll_commands(zu::app::CommandHarness& h, const std::atomic<bool>& stop, PolledTimes& times) {
  std::vector<std::thread> callers;
  for (size_t k = 0; k < kPolledCommands.size(); ++k) {
    callers.emplace_back([&, k] {
      const zu::Json args = k == 2 ? zu::Json{{"scope", {{"kind", "all"}}}} : zu::Json::object();
      while (!stop.load()) {
        const auto start = Clock::now();
        const auto r = h.call_json(kPolledCommands[k], args);
        times.of[k].ms.push_back(zu::bench::seconds_since(start) * 1000);
        if (r.answer.kind != zu::app::Answered::Kind::kOk) zu::bench::die("a command failed beside a deletion");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  for (std::thread& t : callers) t.join();
}

// The longest wait of an empty hold of the database taken every
// millisecond until `stop`: about the longest single hold of another user.
void probe_holds(zu::state::AppState& st, const std::atomic<bool>& stop, double& longest_ms) {
  while (!stop.load()) {
    const auto start = Clock::now();
    (void)with_db(st, [](zu::db::Connection&) -> zu::Status { return {}; });
    longest_ms = std::max(longest_ms, zu::bench::seconds_since(start) * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Median answer time of list_documents of every document, over 41 calls.
double list_documents_ms(zu::app::CommandHarness& h) {
  std::vector<double> ms;
  for (int i = 0; i < 41; ++i) {
    const auto start = Clock::now();
    const auto r = h.call_json("list_documents", zu::Json{{"scope", {{"kind", "all"}}}});
    ms.push_back(zu::bench::seconds_since(start) * 1000);
    if (r.answer.kind != zu::app::Answered::Kind::kOk || r.answer.value.size() != 1) zu::bench::die("list_documents");
  }
  return median(ms);
}

// The removal of a marked document of kDeletionChunks chunks step by step,
// as the background removal runs it, each kind of step timed on its own:
// the chunk batches with the checkpoints between them, then the index built
// afresh and each step deleting the old one's pages (or, without the reset,
// each step of the whole merge), and the checkpoints between them. Shows which
// hold is the longest.
void bench_removal_steps(zu::app::CommandHarness& h, const std::vector<zu::rag::ExtractedChunk>& chunks) {
  zu::state::AppState& st = h.state();
  const auto [conversation, document] = store_owned_document(h, chunks, false);
  check(with_db(st,
                [&](zu::db::Connection& c) {
                  return zu::db::mark_for_deletion(c, {zu::db::DeletionTarget::Kind::kDocument, document});
                }),
        "mark");
  double longest_batch = 0;
  std::atomic<bool> stop{false};
  std::thread probe([&] { probe_holds(st, stop, longest_batch); });
  const auto start = Clock::now();
  const bool merge_due = check(zu::rag::remove_marked_documents(st.db), "remove");
  const double removal_s = zu::bench::seconds_since(start);
  stop = true;
  probe.join();
  // A whole merge, or the index built afresh when the removal left a few
  // rows and the old one's pages deleted in steps, as the background runs
  // them.
  const auto reset_start = Clock::now();
  const bool reset = check(with_db(st,
                                   [](zu::db::Connection& c) {
                                     return zu::db::reset_search_index(c, static_cast<int64_t>(
                                                                              zu::rag::kStoreBatchChunks));
                                   }),
                           "reset");
  const double reset_ms = zu::bench::seconds_since(reset_start) * 1000;
  std::vector<double> steps;
  double checkpoint_ms = 0;
  for (bool first = true;; first = false) {
    const auto step_start = Clock::now();
    const bool worked = check(with_db(st,
                                      [&](zu::db::Connection& c) -> zu::Result<bool> {
                                        RZ_CHECK(c.execute_batch("PRAGMA wal_autocheckpoint = 0;"));
                                        auto w = reset ? zu::db::drop_set_aside_search_index_step(
                                                             c, zu::db::kSearchIndexMergePages)
                                                       : zu::db::merge_search_index_step(c, first);
                                        RZ_CHECK(c.execute_batch("PRAGMA wal_autocheckpoint = 1000;"));
                                        return w;
                                      }),
                              "merge step");
    steps.push_back(zu::bench::seconds_since(step_start) * 1000);
    // Checkpointed every 2 MiB of steps and at the end, as the background
    // does.
    if (!worked || steps.size() % 8 == 0) {
      const auto checkpoint_start = Clock::now();
      check(with_db(st, [](zu::db::Connection& c) { return zu::db::checkpoint_log(c); }), "checkpoint");
      checkpoint_ms = std::max(checkpoint_ms, zu::bench::seconds_since(checkpoint_start) * 1000);
    }
    if (!worked) break;
  }
  std::printf("  steps of the removal of a document of %zu chunks: chunk batches and their checkpoints %.2f s, "
              "longest hold %.1f ms; index merge due %s; %s (%.1f ms), then %zu steps of up to %lld pages, "
              "longest %.1f ms, all %.1f ms; longest checkpoint among them %.1f ms\n",
              chunks.size(), removal_s, longest_batch, merge_due ? "yes" : "no",
              reset ? "index built afresh, the old one set aside" : "no reset, a whole merge", reset_ms, steps.size(),
              static_cast<long long>(zu::db::kSearchIndexMergePages), *std::max_element(steps.begin(), steps.end()),
              std::accumulate(steps.begin(), steps.end(), 0.0), checkpoint_ms);
}

// get_settings, list_conversations and list_documents every 50 ms each while
// idle, then beside delete_document of a document of kDeletionChunks chunks,
// delete_conversation of a conversation holding one and delete_assistant of
// an assistant holding one, until the deletion's rows are gone and the index
// merged. The document must be out of the list and out of the conversation's
// search scope as soon as the command has answered. Then list_documents with
// such a document in the profile beside the same with a document of 10
// chunks.
void bench_deletions(zu::app::CommandHarness& h) {
  const auto chunks = deletion_chunks(kDeletionChunks);
  PolledTimes idle;
  {
    std::atomic<bool> stop{false};
    std::thread callers([&] { poll_commands(h, stop, idle); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    callers.join();
  }
  double large_list_ms = 0;
  for (const char* command : {"delete_document", "delete_conversation", "delete_assistant"}) {
    const std::string_view kind(command);
    const auto [owner, document] = store_owned_document(h, chunks, kind == "delete_assistant");
    if (kind == "delete_document") large_list_ms = list_documents_ms(h);
    const std::string target = kind == "delete_document" ? document : owner;
    PolledTimes during;
    std::atomic<bool> stop{false};
    std::thread callers([&] { poll_commands(h, stop, during); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    const auto answer = h.call_json(command, zu::Json{{"id", target}});
    const double answer_ms = zu::bench::seconds_since(start) * 1000;
    if (answer.answer.kind != zu::app::Answered::Kind::kOk) zu::bench::die("the deletion failed");
    const auto listed = h.call_json("list_documents", zu::Json{{"scope", {{"kind", "all"}}}}).answer.value;
    if (!listed.empty()) zu::bench::die("the document is still listed");
    if (kind != "delete_assistant") {
      const auto scope = check(zu::chat::knowledge_scope(h.state().db, owner, std::nullopt), "scope");
      if (!scope.empty()) zu::bench::die("the document is still searched");
    }
    zu::rag::wait_for_search_index_merges();
    const double gone_s = zu::bench::seconds_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    callers.join();
    const int64_t left = check(with_db(h.state(), [](zu::db::Connection& c) {
      return c.query_int64("SELECT COUNT(*) FROM chunks");
    }), "count");
    if (left != 0) zu::bench::die("chunks left after the deletion");
    std::printf("%s of %s of %zu chunks (answered in %.1f ms, out of the list and search at once; rows gone and "
                "index merged after %.2f s), slowest answer of each command sent every 50 ms (goal <= 300 ms):",
                command,
                kind == "delete_document"       ? "a document"
                : kind == "delete_conversation" ? "a conversation holding a document"
                                                : "an assistant holding a document",
                kDeletionChunks, answer_ms, gone_s);
    for (size_t k = 0; k < kPolledCommands.size(); ++k) {
      std::printf(" %s %.1f ms (p50 %.1f, %zu calls; idle %.1f ms, p50 %.1f)%s", kPolledCommands[k],
                  during.of[k].percentile(1.0), during.of[k].percentile(0.5), during.of[k].ms.size(),
                  idle.of[k].percentile(1.0), idle.of[k].percentile(0.5), k + 1 < kPolledCommands.size() ? "," : "\n");
    }
  }

  const auto small = deletion_chunks(10);
  store_owned_document(h, small, false);
  const double small_list_ms = list_documents_ms(h);
  delete_documents(h.state());
  std::printf("list_documents with a document of %zu chunks in the profile: median %.2f ms; with one of %zu chunks: "
              "%.2f ms; ratio %.2f (goal <= 1.5)\n",
              kDeletionChunks, large_list_ms, small.size(), small_list_ms, ratio(large_list_ms, small_list_ms));
  bench_removal_steps(h, chunks);
  delete_documents(h.state());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each run's line as it ends
  // A computer with room to spare, so that no memory rule interferes.
  zu::models::HardwareFigures hw;
  hw.memory = zu::platform::MemoryStatus{32 * zu::models::kGiB, 24 * zu::models::kGiB, 25};
  hw.logical_cores = 8;
  hw.counted_cores = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  zu::models::ScopedHardwareFigures pinned(hw);

  zu::app::CommandHarness h(zu::commands::command_table());
  const std::string conversation = h.call("create_conversation").answer.value["id"].get<std::string>();
  const std::vector<std::string> parts(argv + std::min(argc, 3), argv + argc);
  const auto wanted = [&parts](std::string_view part) { return parts.empty() || std::ranges::count(parts, part) > 0; };
  if (wanted("choice")) bench_choice_beside_processing(h, conversation);
  if (wanted("memory")) bench_peak_memory(h, conversation);
  if (wanted("answers")) bench_answers_during_ingest(h, conversation);
  if (wanted("ingest")) bench_ingest(h, conversation, runs);
  if (wanted("pass")) bench_pass(h, conversation, runs);
  if (wanted("deletions")) bench_deletions(h);
  return 0;
}
