#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "db/database.h"
#include "models/catalog.h"
#include "providers/local_provider.h"
#include "providers/provider.h"

namespace zedevared_uzo::rag {

class VectorCache;

// What ingest and the embedding pass reach: built by the command from the
// application state, and outlived by everything it refers to.
struct KnowledgeContext {
  db::DatabaseSlot& db;
  const providers::ProviderRegistry& providers;
  providers::LocalProvider& local;
  // A copy of the current catalog (waits while a catalog store holds it).
  std::function<models::Catalog()> catalog;
  std::filesystem::path models_dir;
  std::optional<std::filesystem::path> models_read_dir;
  // The PDF text helper; empty: the one beside the executable.
  std::filesystem::path pdf_helper;
  // The profile's in-memory copy of the chunks for retrieval; null: the
  // searches read the database.
  std::shared_ptr<VectorCache> vector_cache;
};

}  // namespace zedevared_uzo::rag
