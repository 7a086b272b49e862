#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_registry.h"
#include "db/database.h"
#include "models/catalog.h"
#include "providers/local_provider.h"
#include "providers/provider.h"
#include "rag/passage.h"
#include "web_search/fetch_env.h"

namespace zedevared_uzo::chat {

// A copy of the current catalog, or none while a catalog store holds it (a
// reader never waits for the store).
using CatalogReader = std::function<std::optional<models::Catalog>()>;

// The best `k` passages of the documents `scope` for a question, best first.
using PassageRetriever = std::function<Result<std::vector<rag::RetrievedPassage>>(
    std::string_view question, const std::vector<std::string>& scope, size_t k)>;

// What the reply pipeline reaches: built by the command from the application
// state for one turn, and outlived by everything it refers to.
struct ChatContext {
  db::DatabaseSlot& db;
  const providers::ProviderRegistry& providers;
  providers::LocalProvider& local;
  TaskRegistry& generations;  // running replies, by conversation id
  CatalogReader read_catalog;
  PassageRetriever retrieve;  // empty: no document is searched
  // How the web stage reaches the web (the guarded fetch's resolver, reroutes
  // and CAs).
  web_search::FetchEnv web_env;
  // How long a reply on a low-memory computer waits for running document
  // indexing to end before it gives up with "embedding_busy".
  std::chrono::milliseconds embedding_wait{20'000};
};

}  // namespace zedevared_uzo::chat
