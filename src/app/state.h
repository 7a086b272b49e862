#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <shared_mutex>

#include "core/json.h"
#include "core/task_registry.h"
#include "db/database.h"
#include "models/catalog.h"
#include "models/engine.h"
#include "models/gpu_install.h"
#include "platform/http_client.h"
#include "profile/profile.h"
#include "providers/local_provider.h"
#include "providers/provider.h"
#include "rag/vector_cache.h"
#include "web_search/fetch_env.h"

namespace zedevared_uzo::state {

namespace fs = std::filesystem;

// A tool the assistants could call; none exist, so the registry stays empty.
struct Tool {
  std::string name;
  std::string description;
  Json parameters;  // describes the tool's parameters
};
using ToolRegistry = std::map<std::string, std::shared_ptr<Tool>>;

// The one object through which commands and background tasks reach the
// profile, the database, the HTTP client and the registries of running work.
// Built once by the setup hook and never replaced; members synchronise
// themselves (the database slot, the catalog lock, the registries, the engine
// and the provider), the rest never changes after setup.
struct AppState {
  AppState(db::Connection connection, const profile::ProfilePaths& paths,
           std::shared_ptr<platform::HttpClient> http_client, bool encrypted)
      : db(std::move(connection)),
        profile_id(paths.name),
        profile_root(paths.root),
        data_dir(paths.data),
        database_path(paths.database),
        models_dir(paths.models),
        models_read_dir(paths.models_read),
        logs_dir(paths.logs),
        caches_dir(paths.caches),
        documents_dir(paths.documents),
        config_dir(paths.config),
        catalog_path(paths.catalog),
        http(std::move(http_client)),
        database_encrypted(encrypted) {}

  db::DatabaseSlot db;
  std::string profile_id;
  fs::path profile_root;
  fs::path data_dir;
  fs::path database_path;
  fs::path models_dir;
  std::optional<fs::path> models_read_dir;
  fs::path logs_dir;
  fs::path caches_dir;
  fs::path documents_dir;
  fs::path config_dir;
  fs::path catalog_path;
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<models::EngineManager> engine;
  // Where the optional graphics build of the engine is downloaded from.
  models::GpuEngineSource gpu_source;
  std::shared_ptr<providers::LocalProvider> local_provider;
  providers::ProviderRegistry providers;
  ToolRegistry tools;
  // The current catalog. Readers copy what they need under the shared lock;
  // a catalog store replaces it whole under the exclusive lock.
  mutable std::shared_mutex catalog_lock;
  models::Catalog catalog;
  // The PDF text helper for document ingest; empty: the one beside the
  // executable. Tests point it at the build's helper.
  fs::path pdf_helper;
  // The chunks in memory for retrieval; reset after a restore.
  std::shared_ptr<rag::VectorCache> vector_cache = std::make_shared<rag::VectorCache>();
  TaskRegistry generations;  // running replies, by conversation id
  TaskRegistry downloads;    // running downloads, by model key
  // Running document ingests, one per add_documents call; read only by the
  // restore's busy check (a restore must not swap the database under one).
  TaskRegistry ingests;
  // How web searches reach the web: the system's resolver and CAs, or in the
  // test profile the stand-in hosts named by the environment.
  web_search::FetchEnv web_env = web_search::FetchEnv::closed();
  bool database_encrypted;
};

// The process's one application state: placed once by setup (a second
// placement is dropped and the first kept), then looked up by commands,
// background tasks and the exit path. Thread-safe.
bool place_state(std::unique_ptr<AppState> state);
AppState* current_state();

}  // namespace zedevared_uzo::state
