#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "rag/knowledge_context.h"
#include "rag/knowledge_events.h"

namespace zedevared_uzo::rag {

// The installed embedding model the passes and retrieval use, with the
// catalog's prefixes (empty when the catalog lacks the model or a prefix).
struct EmbeddingModelChoice {
  std::string key;
  std::string query_prefix;
  std::string passage_prefix;
};
// The installed embedding model named by the setting embeddingModel, else
// the first installed one in scan order; none without any.
std::optional<EmbeddingModelChoice> resolve_embedding_model(const KnowledgeContext& ctx);

// Inputs longer than this many characters are cut and get "…".
inline constexpr size_t kEmbeddingInputChars = 1200;
// A chunk the server refuses as too large is sent again with its content
// halved, down to this many characters.
inline constexpr size_t kEmbeddingMinChars = 100;

// Where the pass sends its progress; a null function sends nothing.
using PassProgress = std::function<void(uint64_t done)>;
// The pass itself: none when no embedding model is installed, else the
// number of chunks it embedded, or its error.
Result<std::optional<uint64_t>> embedding_pass(const KnowledgeContext& ctx, const PassProgress& progress);

// Gives every pending chunk its vector, batch by batch, and reports on
// `sink`: `embedding` after each batch, then `embeddingDone`, or
// `embeddingError` after a warning line. Never fails.
void run_embedding_pass(const KnowledgeContext& ctx, const KnowledgeSink& sink);

// The same pass after an embedding model was installed: no events, silent
// without a model, a failure only logged ("embedding backfill failed: …").
void embedding_backfill_task(const KnowledgeContext& ctx);

}  // namespace zedevared_uzo::rag
