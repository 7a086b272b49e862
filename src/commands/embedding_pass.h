#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/dispatcher.h"
#include "app/state.h"
#include "core/result.h"
#include "db/documents.h"

namespace zedevared_uzo::commands {

// The events of document ingest and of the embedding pass.
namespace knowledge_event {
struct Document {
  db::DocumentInfo document;  // a file settled ("ready" or "error")
};
struct Embedding {
  uint64_t done = 0;  // chunks embedded so far in this pass
};
struct EmbeddingDone {
  uint64_t count = 0;  // chunks the pass embedded
};
struct EmbeddingError {
  std::string message;
};
}  // namespace knowledge_event
using KnowledgeEvent = std::variant<knowledge_event::Document, knowledge_event::Embedding,
                                    knowledge_event::EmbeddingDone, knowledge_event::EmbeddingError>;

// {"type": "document"|"embedding"|"embeddingDone"|"embeddingError", <member>}.
Json knowledge_event_json(const KnowledgeEvent& event);
// Sends the event as one JSON message; a failed send is the channel's affair.
void serialize_knowledge_event(app::Channel& channel, KnowledgeEvent event);

// The installed embedding model the passes and retrieval use, with the
// catalog's prefixes (empty when the catalog lacks the model or a prefix).
struct EmbeddingModelChoice {
  std::string key;
  std::string query_prefix;
  std::string passage_prefix;
};
// The installed embedding model named by the setting embeddingModel, else
// the first installed one in scan order; none without any.
std::optional<EmbeddingModelChoice> resolve_embedding_model(state::AppState& state);

// Inputs longer than this many characters are cut and get "…".
inline constexpr size_t kEmbeddingInputChars = 1200;
// A chunk the server refuses as too large is sent again with its content
// halved, down to this many characters.
inline constexpr size_t kEmbeddingMinChars = 100;

// Gives every pending chunk its vector, batch by batch, and reports on
// `channel` (may be null): `embedding` after each batch, then
// `embeddingDone`, or `embeddingError` after a warning line. Never fails.
void run_embedding_pass(state::AppState& state, const std::shared_ptr<app::Channel>& channel);

// The same pass after an embedding model was installed: no events, silent
// without a model, a failure only logged ("embedding backfill failed: …").
void embedding_backfill_task(state::AppState& state);

// Starts embedding_backfill_task on a detached thread and returns at once.
void start_embedding_backfill(state::AppState& state);
// Waits until every backfill started so far has ended (tests, exit).
void wait_for_embedding_backfills();

// Where the pass sends its progress; a null function sends nothing.
using PassProgress = std::function<void(uint64_t done)>;
// The pass itself: none when no embedding model is installed, else the
// number of chunks it embedded, or its error.
Result<std::optional<uint64_t>> embedding_pass(state::AppState& state, const PassProgress& progress);

}  // namespace zedevared_uzo::commands
