/*
 * Finds the stored text passages that best match a question within a given set of documents. Two
 * independent searches, one by keywords and one by embedding distance, each yield chunk ids
 * ordered best first; the two lists are merged by rank and the winners are loaded in merged order.
 * Each search runs either through the in-memory cache or as SQL on the connection. A failed search
 * or embedding is logged and leaves its list empty, so the other still answers, whereas an error
 * in the final load reaches the caller.
 */
#include "rag/retrieval.h"

#include <algorithm>
#include <unordered_map>

#include "core/cancellation.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/documents.h"
#include "db/row.h"
#include "providers/provider.h"
#include "providers/resources.h"
#include "rag/embedding_pass.h"
#include "rag/normalize.h"
#include "rag/store.h"
#include "rag/vector_cache.h"

namespace zedevared_uzo::rag {

namespace {

// Counted in UTF-8 characters, not bytes, so a single accented letter is still too short.
constexpr size_t kMinKeywordChars = 2;
// Added to the 1-based rank in fuse_rankings. A larger value flattens the gap between neighbouring
// ranks, so presence in both lists weighs more than a top place in one.
constexpr double kFusionConstant = 60;

// The scope is kept out of the full-text index's rowid constraint ("+rowid"):
// taken as one, it costs one MATCH per chunk in scope.
constexpr std::string_view kKeywordSql =
    "SELECT rowid FROM chunks_fts\n"
    "         WHERE chunks_fts MATCH ?1\n"
    "           AND +rowid IN (SELECT id FROM chunks WHERE document_id IN (SELECT value FROM json_each(?2)))\n"
    "         ORDER BY bm25(chunks_fts), rowid LIMIT ?3";

// Only vectors of the question's size are compared (another size would fail
// the distance function); a zero vector has no distance and is left out.
constexpr std::string_view kVectorSql =
    "SELECT id FROM (SELECT id, CASE WHEN length(embedding) = length(?1)\n"
    "                  THEN vec_distance_cosine(embedding, ?1) END AS distance FROM chunks\n"
    "         WHERE embedding IS NOT NULL\n"
    "           AND document_id IN (SELECT value FROM json_each(?2)))\n"
    "         WHERE distance IS NOT NULL\n"
    "         ORDER BY distance, id LIMIT ?3";

auto logger() { return log::get("zedevared_uzo::rag"); }

bool is_stopword(std::string_view token) {
  return std::ranges::find(SEARCH_STOPWORDS, token) != SEARCH_STOPWORDS.end();
}

// Keeps row order, which is the ranking that fuse_rankings later reads from the positions. An
// error while stepping discards the ids read so far.
Result<std::vector<int64_t>> read_ids(db::Statement& statement) {
  std::vector<int64_t> ids;
  while (RZ_TRY(statement.step())) ids.push_back(statement.column_int64(0));
  return ids;
}

// One row of the fetch, read as the restore's record check reads chunks.
Result<RetrievedPassage> map_passage_row(const db::Row& row) {
  db::ChunkInfo chunk = RZ_TRY(db::map_chunk_row(row));
  return RetrievedPassage{chunk.id, std::move(chunk.document_id), std::move(chunk.document_name), chunk.page,
                          std::move(chunk.content)};
}

// Builds the array that json_each unpacks, so one bound parameter carries a list of any length: 3
// and 7 become [3,7], and no ids become [], which matches no row.
std::string ids_json(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// The question's vector, or none (no embedding model, or a logged failure).
std::optional<std::vector<float>> embed_question(const KnowledgeContext& ctx, std::string_view question) {
  const std::optional<EmbeddingModelChoice> choice = resolve_embedding_model(ctx);
  if (!choice) return std::nullopt;
  // The lambda gives RZ_TRY a Result to return into; a failed provider lookup thus ends up in
  // vectors and is logged below with the embedding errors.
  Result<std::vector<std::vector<float>>> vectors = [&]() -> Result<std::vector<std::vector<float>>> {
    auto [provider, model] = RZ_TRY(providers::resolve_provider(ctx.providers, choice->key));
    return provider->embed(model, {choice->query_prefix + std::string(question)}, CancellationToken{});
  }();
  // A successful reply without vectors is turned into an error, which keeps front() below valid.
  if (vectors && vectors->empty()) vectors = fail(message_error("empty embedding"));
  if (!vectors) {
    logger()->warn("query embedding failed: {}", to_string(vectors.error()));
    return std::nullopt;
  }
  return std::move(vectors->front());
}

// The cache, unless the computer is short of memory (it may hold ~150 MB).
VectorCache* usable_cache(const KnowledgeContext& ctx) {
  // Null tells retrieve_passages to use the SQL searches instead.
  if (!ctx.vector_cache) return nullptr;
  if (providers::current_memory_profile(ctx.local) == models::MemoryProfile::kLowMemory) return nullptr;
  return ctx.vector_cache.get();
}

}  // namespace

// Builds a full-text query that matches chunks containing at least one word starting with a kept
// token. Tokens solar and panel give "solar"* OR "panel"*. The result is empty when every token is
// too short or a stopword.
std::string keyword_expression(std::string_view question) {
  std::string out;
  for (std::string& token : normalize_for_search(question)) {
    if (utf8_char_count(token) < kMinKeywordChars || is_stopword(token)) continue;
    // The token is wrapped in quotes below so that words such as AND are read as text, not
    // operators; a quote inside it would end the string early.
    std::erase(token, '"');
    if (!out.empty()) out += " OR ";
    out += "\"" + token + "\"*";
  }
  return out;
}

// Sums 1 / (60 + rank) over both lists, ranks counted from 1, so bm25 values and distances need no
// common scale. With keywords [7, 9] and vectors [9, 4], id 9 gets 1/62 + 1/61, about 0.0325, id 7
// gets 0.0164 and id 4 gets 0.0161: the order is 9, 7, 4, and k = 2 keeps 9 and 7.
std::vector<int64_t> fuse_rankings(const std::vector<int64_t>& keyword_ids, const std::vector<int64_t>& vector_ids,
                                   size_t k) {
  std::unordered_map<int64_t, double> scores;
  for (const std::vector<int64_t>* list : {&keyword_ids, &vector_ids}) {
    for (size_t r = 0; r < list->size(); ++r)
      scores[(*list)[r]] += 1.0 / (static_cast<double>(r) + kFusionConstant + 1);
  }
  std::vector<std::pair<int64_t, double>> ranked(scores.begin(), scores.end());
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    // Equal scores fall back to the lower id, because the hash map's iteration order is
    // unspecified and would make ties unpredictable.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (ranked.size() > k) ranked.resize(k);
  std::vector<int64_t> ids;
  for (const auto& [id, score] : ranked) ids.push_back(id);
  return ids;
}

// An SQL bm25 value is lower for a better match, so the ascending order puts the best chunk first.
Result<std::vector<int64_t>> keyword_search(db::Connection& connection, std::string_view expression,
                                            std::string_view document_ids_json) {
  db::Statement statement = RZ_TRY(connection.prepare(kKeywordSql));
  RZ_CHECK(statement.bind_text(1, expression));
  RZ_CHECK(statement.bind_text(2, document_ids_json));
  RZ_CHECK(statement.bind_int64(3, kSearchCandidates));
  return read_ids(statement);
}

// The blob must use the same encoding as the stored embeddings, since the query compares byte
// lengths before measuring distance.
Result<std::vector<int64_t>> vector_search(db::Connection& connection, const std::vector<unsigned char>& question_blob,
                                           std::string_view document_ids_json) {
  db::Statement statement = RZ_TRY(connection.prepare(kVectorSql));
  RZ_CHECK(statement.bind_blob(1, question_blob));
  RZ_CHECK(statement.bind_text(2, document_ids_json));
  RZ_CHECK(statement.bind_int64(3, kSearchCandidates));
  return read_ids(statement);
}

// Loads the chunks and puts them back in the order of ids, as an IN clause promises none. An id
// without a row is simply absent, so fewer passages than ids can come back.
Result<std::vector<RetrievedPassage>> fetch_passages(db::Connection& connection, const std::vector<int64_t>& ids) {
  db::Statement statement =
      RZ_TRY(connection.prepare(std::string(db::kChunkSelect) + " WHERE c.id IN (SELECT value FROM json_each(?1))"));
  RZ_CHECK(statement.bind_text(1, ids_json(ids)));
  std::vector<RetrievedPassage> passages = RZ_TRY(db::map_rows(statement, map_passage_row));
  std::unordered_map<int64_t, size_t> position;
  for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::ranges::stable_sort(passages, {}, [&](const RetrievedPassage& p) { return position[p.chunk_id]; });
  return passages;
}

Result<std::vector<RetrievedPassage>> retrieve_passages(const KnowledgeContext& ctx, std::string_view question,
                                                        const std::vector<std::string>& document_ids, size_t k) {
  // Without documents nothing can match, so the embedding call is spared too.
  if (document_ids.empty()) return std::vector<RetrievedPassage>{};
  // Invalid UTF-8 in an id is replaced, where the default handler would throw.
  const std::string scope = Json(document_ids).dump(-1, ' ', false, Json::error_handler_t::replace);

  VectorCache* cache = usable_cache(ctx);
  std::vector<int64_t> keyword_ids;
  const std::string expression = keyword_expression(question);
  // A question with no usable keywords skips this search and is ranked by vectors alone.
  if (!expression.empty()) {
    auto found = db::with_database(ctx.db, [&](db::Connection& c) {
      return cache ? cache->keyword_search(c, expression, document_ids, kSearchCandidates)
                   : keyword_search(c, expression, scope);
    });
    if (found) {
      keyword_ids = std::move(*found);
    } else {
      logger()->warn("fts search failed: {}", to_string(found.error()));
    }
  }

  std::vector<int64_t> vector_ids;
  // The question is embedded before with_database is entered, so the search callback does not wait
  // on the provider.
  if (const std::optional<std::vector<float>> vector = embed_question(ctx, question)) {
    const std::vector<unsigned char> blob = embedding_to_blob(*vector);
    auto found = db::with_database(ctx.db, [&](db::Connection& c) {
      return cache ? cache->vector_search(c, *vector, document_ids, kSearchCandidates) : vector_search(c, blob, scope);
    });
    if (found) {
      vector_ids = std::move(*found);
    } else {
      logger()->warn("vector search failed: {}", to_string(found.error()));
    }
  }

  // If both lists are empty, kept is empty and the fetch returns no passages, not an error.
  const std::vector<int64_t> kept = fuse_rankings(keyword_ids, vector_ids, k);
  return db::with_database(ctx.db, [&](db::Connection& c) { return fetch_passages(c, kept); });
}

}  // namespace zedevared_uzo::rag
