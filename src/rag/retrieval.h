#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/connection.h"
#include "rag/knowledge_context.h"
#include "rag/passage.h"

// Hybrid retrieval: the chunks of a set of documents that best answer a
// question, found by full-text rank (bm25 over the normalised words) and by
// vector distance to the question's embedding, fused by reciprocal rank.
namespace zedevared_uzo::rag {

// Question words that never become keywords, in normalised form.
inline constexpr std::array<std::string_view, 58> SEARCH_STOPWORDS = {
    "في",   "من", "علي", "الي", "عن",  "ما",    "ماذا", "هل",  "هو",   "هي",  "هم",  "ان",  "كان", "كانت", "التي",
    "الذي", "تي", "ذي",  "مع",  "هذا", "هذه",   "ذلك",  "تلك", "او",   "ثم",  "لا",  "لم",  "لن",  "قد",   "كل",
    "بعض",  "اي", "كيف", "متي", "اين", "لماذا", "وش",   "ايش", "شو",   "عند", "بين", "حتي", "اذا", "the",  "a",
    "an",   "of", "to",  "in",  "is",  "are",   "and",  "or",  "what", "how", "for", "on",  "with"};

// Candidates each search gives to the fusion.
inline constexpr int64_t kSearchCandidates = 20;

// The full-text match expression of a question: every normalised token of 2
// characters or more that is no stop word, as a quoted prefix phrase
// ("token"*), joined with " OR "; empty when no token is left.
std::string keyword_expression(std::string_view question);

// Reciprocal rank fusion: each list entry at 0-based position r adds
// 1 / (r + 61) to its chunk; the best `k` ids, highest score first, equal
// scores by the smaller id.
std::vector<int64_t> fuse_rankings(const std::vector<int64_t>& keyword_ids, const std::vector<int64_t>& vector_ids,
                                   size_t k);

// The keyword search: chunk ids of the documents, best bm25 first.
Result<std::vector<int64_t>> keyword_search(db::Connection& connection, std::string_view expression,
                                            std::string_view document_ids_json);

// The vector search: chunk ids of the documents, nearest first. Chunks
// whose vector has another size than the question's, or no distance (a zero
// vector), are left out.
Result<std::vector<int64_t>> vector_search(db::Connection& connection, const std::vector<unsigned char>& question_blob,
                                           std::string_view document_ids_json);

// The passages of the chunk ids, in the order of the ids; ids that no longer
// exist are missing.
Result<std::vector<RetrievedPassage>> fetch_passages(db::Connection& connection, const std::vector<int64_t>& ids);

// The best `k` passages of the documents for the question, best first. An
// empty scope gives none without any work; a failed search or question
// embedding is logged and the other search still counts; only the final
// reading of the passages can fail the call.
Result<std::vector<RetrievedPassage>> retrieve_passages(const KnowledgeContext& ctx, std::string_view question,
                                                        const std::vector<std::string>& document_ids, size_t k);

}  // namespace zedevared_uzo::rag
