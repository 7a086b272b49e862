#include "commands/model_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "db/settings.h"
#include "models/download.h"
#include "models/hardware.h"
#include "models/installed.h"
#include "models/memory_assessment.h"
#include "models/model_key.h"
#include "models/recommendation.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "providers/local_provider.h"

namespace zedevared_uzo::commands {

namespace fs = std::filesystem;

using app::Channel;
using app::CommandOutcome;
using app::CommandSpec;
using app::Invocation;
using app::RunMode;

namespace {

std::atomic<int64_t> g_catalog_timeout_ms{kCatalogFetchTimeout.count()};

// ---- catalog ----

Json get_catalog(state::AppState& st, bool refresh) {
  if (refresh) {
    const std::string url = db::get_setting_or_default(st.db, "catalogUrl");
    store_catalog(st, load_catalog(url, st.catalog_path, *st.http, true));
  }
  models::Catalog copy;
  {
    std::shared_lock lock(st.catalog_lock);
    copy.version = st.catalog.version;
    copy.default_chat_model = st.catalog.default_chat_model;
    copy.default_embedding_model = st.catalog.default_embedding_model;
    copy.models = models::clone_catalog_models(st.catalog.models);
  }
  return models::to_json(copy);
}

// ---- installed models, import, deletion ----

Json installed_json(const std::vector<models::InstalledModel>& models) {
  Json out = Json::array();
  for (const auto& model : models) out.push_back(models::to_json(model));
  return out;
}

Json list_installed_models(state::AppState& st) {
  // The read lock is held for the whole scan, so names and kinds come from
  // one catalog and a store waits for the scan.
  std::shared_lock lock(st.catalog_lock);
  return installed_json(models::scan_installed_models(st.models_dir, st.models_read_dir, st.catalog.models));
}

}  // namespace

std::string import_file_name(std::string_view path) {
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return "model.gguf";
    const size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
      continue;
    }
    if (last == ".." || !is_valid_utf8(last)) return "model.gguf";
    return std::string(last);
  }
}

// The stem loses every trailing ".gguf"; each character other than ASCII
// letters, digits, "-", "_" and "." becomes "-", letters are lower-cased, and
// the "-" at both ends are trimmed.
std::string import_model_key(std::string_view file_name) {
  std::string_view stem = file_name;
  while (stem.ends_with(".gguf")) stem.remove_suffix(5);
  std::string slug;
  for (size_t i = 0; i < stem.size();) {
    const auto c = static_cast<unsigned char>(stem[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
      slug.push_back(keep ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '-');
      ++i;
      continue;
    }
    // One "-" per character, whatever its length in bytes.
    slug.push_back('-');
    ++i;
    while (i < stem.size() && (static_cast<unsigned char>(stem[i]) & 0xC0) == 0x80) ++i;
  }
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return "custom-" + slug + "@gguf";
}

namespace {

// Copies `source` to `destination` through a temporary sibling whose name
// does not end in ".gguf", so that an interrupted copy is never listed as a
// model and never replaces an earlier one.
Status copy_into_place(const fs::path& source, const fs::path& destination) {
  static std::atomic<uint64_t> counter{0};
  const fs::path temporary =
      destination.string() + fmt::format(".import-{}-{}", std::random_device{}(), counter.fetch_add(1));
  const auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    cleanup();
    return fail(AppError::io(fmt::format("copy {}", source.string()), ec.value()));
  }
  if (auto synced = platform::sync_file(temporary); !synced) {
    cleanup();
    return synced;
  }
  fs::rename(temporary, destination, ec);
  if (ec) {
    cleanup();
    return fail(AppError::io(fmt::format("rename {}", temporary.string()), ec.value()));
  }
  (void)platform::sync_directory(destination.parent_path());
  return {};
}

Result<Json> import_model(state::AppState& st, const std::string& path) {
  const std::string file_name = import_file_name(path);
  if (!ascii_lowercase(file_name).ends_with(".gguf")) {
    return fail(coded_error("unsupported_file", "only .gguf files can be imported"));
  }
  const std::string key = import_model_key(file_name);
  RZ_CHECK(copy_into_place(fs::path(path), models::model_file_path(st.models_dir, key)));
  std::shared_lock lock(st.catalog_lock);
  for (const auto& model : models::scan_model_dir(st.models_dir, st.catalog.models)) {
    if (model.key == key) return models::to_json(model);
  }
  return fail(message_error("import failed"));
}

Result<Json> delete_model(state::AppState& st, const std::string& key) {
  // A server that has the file loaded is stopped first; a failed stop does
  // not hold the deletion up.
  const models::EngineStatus snapshot = st.engine->engine_snapshot();
  if (snapshot.chat && snapshot.chat->model_key == key) (void)st.engine->stop_model_process(models::ServerRole::kChat);
  if (snapshot.embedding && snapshot.embedding->model_key == key) {
    (void)st.engine->stop_model_process(models::ServerRole::kEmbedding);
  }
  const fs::path file = models::model_file_path(st.models_dir, key);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    return fail(coded_error("read_only_model", "that model is not in this profile's writable model directory"));
  }
  if (st.models_read_dir && platform::is_strictly_inside(file, *st.models_read_dir)) {
    return fail(coded_error("read_only_model", "refusing to delete a model from the read-only model directory"));
  }
  if (!platform::is_strictly_inside(file, st.models_dir)) {
    return fail(coded_error("read_only_model", "refusing to delete a model file outside this profile"));
  }
  if (fs::exists(file, ec) && !fs::remove(file, ec) && ec) {
    return fail(AppError::io("remove " + file.string(), ec.value()));
  }
  fs::remove(fs::path(file.string() + ".part"), ec);
  for (const std::string_view setting : {"activeModel", "embeddingModel"}) {
    if (db::get_setting_or_default(st.db, setting) == key) RZ_CHECK(db::store_setting(st.db, setting, ""));
  }
  return Json(nullptr);
}

// ---- downloads ----

void send(const std::shared_ptr<Channel>& channel, models::DownloadEvent event) {
  channel->send(models::to_json(event));
}

Result<Json> download_model(state::AppState& st, const std::string& model_id, const std::string& quant,
                            const std::shared_ptr<Channel>& channel) {
  const std::string key = model_id + "@" + quant;
  models::DownloadTarget target;
  models::ModelKind kind = models::ModelKind::kChat;
  {
    std::shared_lock lock(st.catalog_lock);
    const models::CatalogModel* model = models::find_catalog_model(st.catalog.models, model_id);
    const models::ModelFile* file = nullptr;
    if (model != nullptr) {
      for (const auto& candidate : model->files) {
        if (candidate.quant == quant) {
          file = &candidate;
          break;
        }
      }
    }
    if (file == nullptr) return fail(coded_error("not_found", key));
    target.url = file->url;
    target.size_bytes = file->size_bytes;
    target.sha256 = file->sha256;
    kind = model->kind;
  }
  // The key becomes a file name as it stands.
  if (!models::is_plain_model_file_name(key) || key.find(':') != std::string::npos) {
    return fail(coded_error("invalid_model_key", "the model key is not a plain file name"));
  }
  if (models::model_file_exists(st.models_dir, st.models_read_dir, key)) {
    send(channel, models::DownloadDone{key});
    return Json(key);
  }
  auto task = st.downloads.register_task(key);
  if (!task) return fail(coded_error("busy", "download already running"));

  target.final_path = models::model_file_path(st.models_dir, key);
  target.part_path = target.final_path.string() + ".part";
  const Status transfer = models::run_transfer(*st.http, target, task->token(),
                                               [&](models::DownloadEvent event) { send(channel, std::move(event)); });
  task.reset();
  if (!transfer) {
    if (transfer.error().is_coded("cancelled")) {
      send(channel, models::DownloadCancelled{});
      return fail(coded_error("cancelled", "download cancelled"));
    }
    send(channel, models::DownloadFailed{to_string(transfer.error())});
    return fail(transfer.error());
  }

  // The first installed model of its kind becomes the chosen one.
  const std::string_view setting = kind == models::ModelKind::kEmbedding ? "embeddingModel" : "activeModel";
  if (db::get_setting_or_default(st.db, setting).empty()) RZ_CHECK(db::store_setting(st.db, setting, key));
  send(channel, models::DownloadDone{key});
  return Json(key);
}

// ---- recommendation ----

Json get_recommendation(state::AppState& st) {
  // Held for the whole rule, so a catalog store waits for it.
  std::shared_lock lock(st.catalog_lock);
  const auto recommendation = models::recommend_model(st.catalog, models::hardware_snapshot());
  return recommendation ? models::to_json(*recommendation) : Json(nullptr);
}

}  // namespace

ScopedCatalogFetchTimeout::ScopedCatalogFetchTimeout(std::chrono::milliseconds timeout) {
  g_catalog_timeout_ms = timeout.count();
}

ScopedCatalogFetchTimeout::~ScopedCatalogFetchTimeout() { g_catalog_timeout_ms = kCatalogFetchTimeout.count(); }

models::Catalog load_catalog(std::string_view url, const fs::path& cache_path, const platform::HttpClient& http,
                             bool fetch) {
  if (fetch && !trim_white_space(url).empty()) {
    platform::HttpRequest request;
    request.url = std::string(url);
    request.timeout = std::chrono::milliseconds(g_catalog_timeout_ms.load());
    auto response = http.fetch(request, nullptr, kCatalogMaxBody);
    if (response && response->head.status >= 400 && response->head.status <= 599) {
      response = fail(models::http_status_error(response->head));
    }
    if (!response) {
      log::get("zedevared_uzo::models::catalog")->warn("catalog fetch failed: {}", to_string(response.error()));
    } else {
      const std::string text = utf8_lossy(response->body);
      if (auto catalog = models::parse_catalog(text)) {
        // Written whole or not at all: two refreshes may overlap.
        (void)platform::durable_write(cache_path, text);
        return std::move(*catalog);
      }
    }
  }
  auto cached_text = platform::read_file(cache_path);
  if (!cached_text || !is_valid_utf8(*cached_text)) return models::parse_bundled_catalog();
  auto cached = models::parse_catalog(*cached_text);
  if (!cached) return models::parse_bundled_catalog();
  models::Catalog bundled = models::parse_bundled_catalog();
  return cached->version >= bundled.version ? std::move(*cached) : std::move(bundled);
}

void store_catalog(state::AppState& state, models::Catalog catalog) {
  // The provider's tables first, each under its own lock; the catalog's
  // lock is never held together with them.
  if (state.local_provider) {
    state.local_provider->set_context_limits(providers::build_context_limits(catalog.models));
    state.local_provider->set_catalog_models(catalog.models);
  }
  std::unique_lock lock(state.catalog_lock);
  state.catalog = std::move(catalog);
}

void startup_catalog_refresh(state::AppState& state) {
  const std::string url = db::get_setting_or_default(state.db, "catalogUrl");
  store_catalog(state, load_catalog(url, state.catalog_path, *state.http, true));
}

std::vector<CommandSpec> model_commands() {
  return {
      {"get_catalog", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         const bool refresh = RZ_ARG(inv.args.boolean("refresh"));
         return get_catalog(*st, refresh);
       }},
      {"list_installed_models", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         return list_installed_models(*st);
       }},
      {"import_model", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         const std::string path = RZ_ARG(inv.args.string("path"));
         return app::from_result(import_model(*st, path));
       }},
      {"delete_model", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         const std::string key = RZ_ARG(inv.args.string("key"));
         return app::from_result(delete_model(*st, key));
       }},
      {"download_model", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         const std::string model_id = RZ_ARG(inv.args.string("modelId"));
         const std::string quant = RZ_ARG(inv.args.string("quant"));
         const std::shared_ptr<Channel> channel = RZ_ARG(inv.args.channel("onEvent"));
         return app::from_result(download_model(*st, model_id, quant, channel));
       }},
      {"get_recommendation", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         return get_recommendation(*st);
       }},
  };
}

}  // namespace zedevared_uzo::commands
