#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "core/json.h"
#include "core/result.h"
#include "models/catalog.h"

namespace zedevared_uzo::commands {

// Puts a catalog in place: the local provider's context limits and catalog
// files first, then the application's catalog under its write lock.
void store_catalog(state::AppState& state, models::Catalog catalog);

// The start-up refresh: load with the catalogUrl setting, then store.
void startup_catalog_refresh(state::AppState& state);

// get_catalog {refresh}: the stored catalog, loaded again first on refresh.
struct GetCatalogArgs {
  bool refresh = false;
};
app::Parsed<GetCatalogArgs> parse_get_catalog(const app::ArgReader& args);
Json get_catalog(state::AppState& state, const GetCatalogArgs& args);

// list_installed_models: both model directories.
Json list_installed_models(state::AppState& state);

// import_model {path}: copies a .gguf file into the model directory.
struct ImportModelArgs {
  std::string path;
};
app::Parsed<ImportModelArgs> parse_import_model(const app::ArgReader& args);
Result<Json> import_model(state::AppState& state, const ImportModelArgs& args);

// delete_model {key}: stops the servers using it, deletes the file and
// clears the model settings that name it.
struct DeleteModelArgs {
  std::string key;
};
app::Parsed<DeleteModelArgs> parse_delete_model(const app::ArgReader& args);
Result<Json> delete_model(state::AppState& state, const DeleteModelArgs& args);

// download_model {modelId, quant, onEvent}: installs a catalog file; the
// first installed model of its kind becomes the chosen one.
struct DownloadModelArgs {
  std::string model_id;
  std::string quant;
  std::shared_ptr<app::Channel> channel;
};
app::Parsed<DownloadModelArgs> parse_download_model(const app::ArgReader& args);
Result<Json> download_model(state::AppState& state, const DownloadModelArgs& args);

// get_recommendation: the default chat model's file for this computer.
Json get_recommendation(state::AppState& state);

// install_gpu_engine: installs the graphics build of the engine for the
// probed backend and switches to it; the engine status.
Result<Json> install_gpu_engine(state::AppState& state);

}  // namespace zedevared_uzo::commands
