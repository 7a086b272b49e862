#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "models/catalog.h"
#include "platform/http_client.h"

namespace zedevared_uzo::commands {

// How long one catalog fetch may take, from connecting to the end of the body.
inline constexpr std::chrono::milliseconds kCatalogFetchTimeout{8'000};
// The largest catalog document that is read.
inline constexpr size_t kCatalogMaxBody = 8u << 20;

// Replaces the catalog fetch's time limit while it lives (tests). Not nestable.
class ScopedCatalogFetchTimeout {
 public:
  explicit ScopedCatalogFetchTimeout(std::chrono::milliseconds timeout);
  ~ScopedCatalogFetchTimeout();
  ScopedCatalogFetchTimeout(const ScopedCatalogFetchTimeout&) = delete;
  ScopedCatalogFetchTimeout& operator=(const ScopedCatalogFetchTimeout&) = delete;
};

// One catalog load: the remote document at `url` (when `fetch` and the
// address is not blank; a parsed document is also written to the cache),
// else the cache when it parses and is not older than the built-in copy,
// else the built-in copy. Never fails.
models::Catalog load_catalog(std::string_view url, const std::filesystem::path& cache_path,
                             const platform::HttpClient& http, bool fetch);

// Puts a catalog in place: the provider's context limits and catalog files
// first, then the application's catalog under its write lock.
void store_catalog(state::AppState& state, models::Catalog catalog);

// The start-up refresh: load with the catalogUrl setting, then store.
void startup_catalog_refresh(state::AppState& state);

// The file name an import takes from a picked path: its last component, or
// "model.gguf" when there is none (a root, "..") or it is not valid UTF-8.
std::string import_file_name(std::string_view path);

// The key of an imported file: "custom-<slug>@gguf", the slug made from the
// name without its trailing ".gguf" endings.
std::string import_model_key(std::string_view file_name);

// The model commands: get_catalog, list_installed_models, import_model,
// delete_model, download_model and get_recommendation. All run as tasks.
std::vector<app::CommandSpec> model_commands();

}  // namespace zedevared_uzo::commands
