/*
 * Carries out the commands on language and embedding models: showing and refreshing the catalog,
 * listing, importing, downloading and deleting model files, recommending a model and installing a
 * GPU engine. Commands with arguments come in pairs: a parse function turns the caller's arguments
 * into a struct, and the command itself takes that struct with the application state. The work on
 * files and network is left to the models functions, while the code here ties their results to the
 * stored settings, the local provider and the caller's channel. The catalog is shared state, so it
 * is passed on together with its lock.
 */
#include "commands/model_commands.h"

#include "commands/knowledge_commands.h"
#include "db/settings.h"
#include "models/catalog_store.h"
#include "models/download.h"
#include "models/gpu_install.h"
#include "models/hardware.h"
#include "models/import.h"
#include "models/installed.h"
#include "models/model_key.h"
#include "models/recommendation.h"
#include "providers/local_provider.h"

namespace zedevared_uzo::commands {

namespace {

models::SharedCatalog shared_catalog(state::AppState& st) { return {st.catalog_lock, st.catalog}; }

// The address is read from the settings on each call, so a changed catalogUrl takes effect at the
// next refresh. The caller waits until the load has ended.
void refresh_catalog(state::AppState& st) {
  const std::string url = db::get_setting_or_default(st.db, "catalogUrl");
  store_catalog(st, models::load_catalog(url, st.catalog_path, *st.http, true));
}

// The first installed model of its kind becomes the chosen one.
Status choose_if_first(state::AppState& st, models::ModelKind kind, const std::string& key) {
  // Each kind has its own setting, and every kind other than embedding falls under activeModel.
  // With activeModel empty, a first key "a" is stored; a later "b" finds "a" there and changes
  // nothing.
  const std::string_view setting = kind == models::ModelKind::kEmbedding ? "embeddingModel" : "activeModel";
  if (db::get_setting_or_default(st.db, setting).empty()) return db::store_setting(st.db, setting, key);
  return {};
}

}  // namespace

void store_catalog(state::AppState& state, models::Catalog catalog) {
  // The provider's context limits and its model list are both taken from the catalog just stored,
  // so they must be updated together here. Without a local provider only the catalog is stored.
  models::store_catalog(shared_catalog(state), std::move(catalog), [&state](const models::Catalog& stored) {
    if (!state.local_provider) return;
    state.local_provider->set_context_limits(providers::build_context_limits(stored.models));
    state.local_provider->set_catalog_models(stored.models);
  });
}

void startup_catalog_refresh(state::AppState& state) { refresh_catalog(state); }

app::Parsed<GetCatalogArgs> parse_get_catalog(const app::ArgReader& args) {
  return GetCatalogArgs{RZ_ARG(args.boolean("refresh"))};
}

Json get_catalog(state::AppState& st, const GetCatalogArgs& args) {
  if (args.refresh) refresh_catalog(st);
  return models::to_json(models::copy_catalog(shared_catalog(st)));
}

Json list_installed_models(state::AppState& st) {
  Json out = Json::array();
  for (const auto& model : models::list_installed_models(st.models_dir, st.models_read_dir, shared_catalog(st))) {
    out.push_back(models::to_json(model));
  }
  return out;
}

app::Parsed<ImportModelArgs> parse_import_model(const app::ArgReader& args) {
  return ImportModelArgs{RZ_ARG(args.path("path"))};
}

// Unlike a fetched download, an imported model is not made the chosen one here, even when no model
// is chosen yet.
Result<Json> import_model(state::AppState& st, const ImportModelArgs& args) {
  return models::to_json(
      RZ_TRY(models::import_model_file(args.path, st.models_dir, st.models_read_dir, shared_catalog(st))));
}

app::Parsed<DeleteModelArgs> parse_delete_model(const app::ArgReader& args) {
  return DeleteModelArgs{RZ_ARG(args.string("key"))};
}

Result<Json> delete_model(state::AppState& st, const DeleteModelArgs& args) {
  // A key that is no plain file name could reach other files: it is refused
  // before any server is stopped or any file touched.
  RZ_CHECK(models::check_model_file_key(args.key));
  // A server that has the file loaded is stopped first; a failed stop does
  // not hold the deletion up.
  models::stop_servers_using(*st.engine, args.key);
  RZ_CHECK(models::delete_model_file(st.models_dir, st.models_read_dir, args.key));
  // Cleared only after the file's deletion succeeded, so a failed deletion keeps the choice. The
  // empty value also lets choose_if_first pick the next fetched model of that kind.
  for (const std::string_view setting : {"activeModel", "embeddingModel"}) {
    if (db::get_setting_or_default(st.db, setting) == args.key) RZ_CHECK(db::store_setting(st.db, setting, ""));
  }
  return Json(nullptr);
}

app::Parsed<DownloadModelArgs> parse_download_model(const app::ArgReader& args) {
  DownloadModelArgs out;
  out.model_id = RZ_ARG(args.string("modelId"));
  out.quant = RZ_ARG(args.string("quant"));
  out.channel = RZ_ARG(args.channel("onEvent"));
  return out;
}

Result<Json> download_model(state::AppState& st, const DownloadModelArgs& args) {
  // Holds args by reference, so it must not be called once this command has returned.
  const auto emit = [&args](models::DownloadEvent event) { args.channel->send(models::to_json(event)); };
  const models::DownloadPlace place{*st.http, shared_catalog(st), st.models_dir, st.models_read_dir, st.downloads};
  const models::CatalogDownload done = RZ_TRY(models::download_catalog_file(place, args.model_id, args.quant, emit));
  // When nothing was fetched, the settings and the stored chunks stay as they are, but the caller
  // still gets the final event and the key.
  if (done.fetched) {
    RZ_CHECK(choose_if_first(st, done.kind, done.key));
    // The new model gives vectors to the chunks stored without them; the
    // answer does not wait for it.
    if (done.kind == models::ModelKind::kEmbedding) start_embedding_backfill(st);
  }
  // Sent after the choice is stored, so a listener that reads the settings on this event finds
  // them up to date.
  emit(models::DownloadDone{done.key});
  return Json(done.key);
}

Json get_recommendation(state::AppState& st) {
  const auto recommendation = models::recommend_for_this_computer(shared_catalog(st));
  return recommendation ? models::to_json(*recommendation) : Json(nullptr);
}

Result<Json> install_gpu_engine(state::AppState& st) {
  // The detected backend is converted by way of its text name; a name that does not parse as an
  // engine backend becomes kCpu below.
  const auto backend = models::parse_engine_backend(models::to_string(models::detected_gpu().backend));
  const models::GpuInstallPlace place{*st.http,      *st.engine,    st.profile_root,
                                      st.caches_dir, st.gpu_source, backend.value_or(models::EngineBackend::kCpu)};
  return models::to_json(RZ_TRY(models::install_gpu_engine(place)));
}

}  // namespace zedevared_uzo::commands
