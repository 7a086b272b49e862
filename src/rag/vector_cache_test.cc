// The in-memory search path against the searches in SQL, on one random
// fixture: the same rows for every question, also right after vectors are
// stored and after document, conversation and assistant deletions.
#include "rag/vector_cache.h"

#include <gtest/gtest.h>

#include <random>

#include "core/json.h"
#include "db/database.h"
#include "rag/normalize.h"
#include "rag/retrieval.h"
#include "rag/store.h"
#include "support/test_profile.h"

namespace zedevared_uzo::rag {
namespace {

constexpr size_t kChunks = 5000;
constexpr size_t kDocuments = 40;

class VectorCacheTest : public ::testing::Test {
 protected:
  VectorCacheTest() {
    auto opened = db::open_plaintext_database(dir_ / "cache.db");
    EXPECT_TRUE(opened) << to_string(opened.error());
    c_ = std::move(*opened);
    fill();
  }

  void run(const std::string& sql) { ASSERT_TRUE(c_.execute_batch(sql)) << sql; }

  std::vector<float> random_vector(size_t size) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(size);
    for (auto& x : v) x = normal(rng_);
    return v;
  }

  void store_vector(int64_t chunk) {
    const size_t size = rng_() % 4 == 0 ? 6 : 8;  // two sizes
    std::vector<float> v = rng_() % 50 == 0 ? std::vector<float>(size, 0.0f) : random_vector(size);
    ASSERT_TRUE(store_chunk_embedding(c_, chunk, embedding_to_blob(v)));
  }

  // Documents of conversations and of the general assistant; chunks of a
  // few words from a small vocabulary (many bm25 ties), most with a vector.
  void fill() {
    run("BEGIN");
    run("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', '', 0, 0), ('c2', '', 0, 0)");
    for (size_t d = 0; d < kDocuments; ++d) {
      const std::string owner = d % 3 == 0 ? "NULL, 'c1'" : d % 3 == 1 ? "NULL, 'c2'" : "'sorvi', NULL";
      run("INSERT INTO documents (id, name, path, mime, assistant_id, conversation_id, status, created_at) VALUES ('d" +
          std::to_string(d) + "', 'n', 'p', 'text/plain', " + owner + ", 'ready', 0)");
      documents_.push_back("d" + std::to_string(d));
    }
    run("COMMIT");
    std::vector<std::vector<ExtractedChunk>> chunks(kDocuments);
    for (size_t i = 0; i < kChunks; ++i) {
      std::string text;
      for (size_t w = 0; w < 1 + rng_() % 6; ++w) text += "w" + std::to_string(rng_() % 120) + " ";
      auto& of_document = chunks[rng_() % kDocuments];
      of_document.push_back({std::nullopt, text, content_norm(text), static_cast<int64_t>(of_document.size())});
    }
    for (size_t d = 0; d < kDocuments; ++d) ASSERT_TRUE(store_document_chunks(c_, documents_[d], chunks[d]));
    run("BEGIN");
    for (int64_t id = 1; id <= static_cast<int64_t>(kChunks); ++id) {
      if (rng_() % 10 != 0) store_vector(id);
    }
    run("COMMIT");
  }

  // A ready document of `chunks` chunks stored in ingest's batches, most
  // with a vector; when `other` is given, its batches alternate with that
  // document's, so that neither has consecutive ids. With `catch_up`, the
  // copy takes in each batch as the writers have it do.
  void add_documents(size_t chunks, const std::string& id, const std::string& other = "", bool catch_up = false) {
    for (const std::string& d : {id, other}) {
      if (d.empty()) continue;
      run("INSERT INTO documents (id, name, path, mime, conversation_id, status, created_at) VALUES ('" + d +
          "', 'n', 'p', 'text/plain', 'c1', 'ready', 0)");
      documents_.push_back(d);
    }
    std::vector<ExtractedChunk> batch;
    for (size_t i = 0; i < chunks; ++i) {
      const std::string text = "w" + std::to_string(rng_() % 120) + " w" + std::to_string(rng_() % 120);
      batch.push_back({std::nullopt, text, content_norm(text), static_cast<int64_t>(i)});
      if (batch.size() == 100 || i + 1 == chunks) {
        ASSERT_TRUE(store_chunk_batch(c_, id, batch));
        if (!other.empty()) {
          ASSERT_TRUE(store_chunk_batch(c_, other, batch));
        }
        if (catch_up) cache_.catch_up(c_);
        batch.clear();
      }
    }
    const int64_t last = *c_.query_int64("SELECT max(id) FROM chunks");
    run("BEGIN");
    for (int64_t chunk = last - static_cast<int64_t>(chunks) * (other.empty() ? 1 : 2) + 1; chunk <= last; ++chunk) {
      if (rng_() % 10 != 0) store_vector(chunk);
    }
    run("COMMIT");
    if (catch_up) cache_.catch_up(c_);
  }

  std::vector<std::string> random_scope() {
    std::vector<std::string> scope;
    for (const auto& d : documents_) {
      if (rng_() % 2 == 0) scope.push_back(d);
    }
    return scope;
  }

  // 200 questions (words and a vector) over random scopes, both ways.
  void expect_same_results() {
    for (int q = 0; q < 200; ++q) {
      const std::vector<std::string> scope = q == 0 ? documents_ : random_scope();
      const std::string scope_json = Json(scope).dump();
      const std::string expression =
          keyword_expression("w" + std::to_string(rng_() % 130) + " w" + std::to_string(rng_() % 130));
      auto sql_words = keyword_search(c_, expression, scope_json);
      auto cached_words = cache_.keyword_search(c_, expression, scope, kSearchCandidates);
      ASSERT_TRUE(sql_words && cached_words);
      ASSERT_EQ(*sql_words, *cached_words) << expression;

      const std::vector<float> question = random_vector(q % 3 == 0 ? 6 : 8);
      auto sql_vectors = vector_search(c_, embedding_to_blob(question), scope_json);
      auto cached_vectors = cache_.vector_search(c_, question, scope, kSearchCandidates);
      ASSERT_TRUE(sql_vectors && cached_vectors);
      ASSERT_EQ(*sql_vectors, *cached_vectors) << q;
    }
  }

  zedevared_uzo::testing::TempDir dir_;
  db::Connection c_;
  std::mt19937 rng_{17};
  std::vector<std::string> documents_;
  VectorCache cache_;
};

TEST_F(VectorCacheTest, SameRowsAsTheSearchesInSql) {
  expect_same_results();

  // An embedding pass stores vectors, also over chunks that had none.
  for (int64_t id = 1; id <= 400; ++id) store_vector(id);
  expect_same_results();

  // Vectors taken away or made unreadable after the copy was loaded: it
  // reads just those rows again.
  run("UPDATE chunks SET embedding = NULL WHERE id % 7 = 0");
  expect_same_results();
  run("UPDATE chunks SET embedding = x'010203' WHERE id % 11 = 0");
  expect_same_results();

  // A document deleted; a conversation and the assistant deleted with their
  // documents (their chunks go by cascade).
  run("DELETE FROM documents WHERE id = 'd3'");
  expect_same_results();
  run("DELETE FROM conversations WHERE id = 'c2'");
  expect_same_results();
  run("DELETE FROM assistants WHERE id = 'sorvi'");
  expect_same_results();

  // A new connection to the same file (a database reopened after a restore)
  // carries no hook yet: the cache reloads before answering.
  c_.close();
  auto reopened = db::open_plaintext_database(dir_ / "cache.db");
  ASSERT_TRUE(reopened);
  c_ = std::move(*reopened);
  run("DELETE FROM documents WHERE id = 'd0'");
  expect_same_results();
}

TEST_F(VectorCacheTest, LargeChangesApplyInPlace) {
  expect_same_results();
  ASSERT_EQ(cache_.full_loads(), 1u);

  // A new document of more chunks than the copy held beside half of them,
  // and its deletion: read in place, each the same rows as the searches in
  // SQL (a fresh load) give.
  add_documents(kChunks, "big");
  expect_same_results();
  run("DELETE FROM documents WHERE id = 'big'");
  expect_same_results();
  EXPECT_EQ(cache_.full_loads(), 1u);

  // Two documents stored batch by batch in turn, the copy catching up with
  // each batch: no run of ids is one document's.
  add_documents(2000, "left", "right", true);
  expect_same_results();
  run("DELETE FROM documents WHERE id = 'left'");
  expect_same_results();

  // Deletions rolled back, read in place, leave every row where it was.
  const size_t loads = cache_.full_loads();
  run("BEGIN; DELETE FROM documents WHERE id IN ('right', 'd1', 'd2'); ROLLBACK");
  expect_same_results();
  EXPECT_EQ(cache_.full_loads(), loads);

  // A writer on a connection the copy has not seen (a database reopened)
  // drops the copy, and the next search reloads it.
  c_.close();
  auto reopened = db::open_plaintext_database(dir_ / "cache.db");
  ASSERT_TRUE(reopened);
  c_ = std::move(*reopened);
  run("DELETE FROM documents WHERE id = 'd4'");
  cache_.catch_up(c_);
  expect_same_results();
  EXPECT_EQ(cache_.full_loads(), loads + 1);
}

}  // namespace
}  // namespace zedevared_uzo::rag
