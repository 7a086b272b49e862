#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "rag/knowledge_context.h"

namespace zedevared_uzo::commands {

// Ingest and the embedding pass reach the application state through this.
rag::KnowledgeContext knowledge_context(state::AppState& state);

struct AddDocumentsArgs {
  std::vector<std::string> paths;
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
  std::shared_ptr<app::Channel> channel;
};
app::Parsed<AddDocumentsArgs> parse_add_documents(const app::ArgReader& in);
// Stores each file as a document with its chunks, announcing it on the
// channel as it settles, then runs the embedding pass; answers the
// documents as they stand afterwards.
Result<Json> add_documents(state::AppState& state, const AddDocumentsArgs& args);

struct EmbedDocumentsArgs {
  std::shared_ptr<app::Channel> channel;
};
app::Parsed<EmbedDocumentsArgs> parse_embed_documents(const app::ArgReader& in);
// Runs the embedding pass; answers null, the outcome goes out as events.
Result<Json> embed_documents(state::AppState& state, const EmbedDocumentsArgs& args);

// Runs the embedding pass on a detached thread after an embedding model was
// installed, and returns at once; a failure is only logged.
void start_embedding_backfill(state::AppState& state);
// Waits until every backfill started so far has ended (tests, exit).
void wait_for_embedding_backfills();

}  // namespace zedevared_uzo::commands
