/*
 * Takes the application from a resolved profile to a placed state, and stops the engines at exit.
 * setup_application first checks that the shell and the profile agree on the data directory.
 * build_app_state then guards the profile, settles an interrupted restore, opens the database, and
 * builds the HTTP client, engine manager, provider and state on top of it. That order matters,
 * because each step relies on files or objects the earlier ones left ready. A required step that
 * fails returns an error and no state is placed; a missing engine is only logged.
 */
#include "app/setup.h"

#include "db/documents.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/engine_settings.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/text.h"
#include "db/key_file.h"
#include "db/settings.h"
#include "models/hardware.h"
#include "platform/key_sealing.h"
#include "platform/paths.h"
#include "privacy/restore.h"
#include "rag/store.h"

namespace zedevared_uzo::app {

namespace {
constexpr std::string_view kLogTarget = "zedevared_uzo";

AppError startup_error(std::string text) { return message_error(text); }

// An I/O error gives its bare message; any other kind falls back to its general text.
std::string io_text(const AppError& e) {
  const auto* io = e.as<AppError::Io>();
  return io != nullptr ? io->message : to_string(e);
}
}  // namespace

platform::HttpClientOptions build_http_client() {
  platform::HttpClientOptions options;
  options.user_agent = "RizuzAvov/0.1.1";
  // Bounds the connection attempt; options not set here keep their defaults.
  options.connect_timeout = std::chrono::seconds(15);
  return options;
}

// Drops every move whose aside copy is not a plain file, so that a rollback touches only files
// that were really set aside. With asides for the database and its "-wal" but none for "-shm", two
// moves remain.
std::vector<platform::FileMove> keep_present_asides(std::vector<platform::FileMove> moves) {
  std::erase_if(moves, [](const platform::FileMove& m) { return !platform::is_plain_file(m.aside); });
  return moves;
}

// Settles a restore that was cut off, judging by which files exist. Without an aside copy there is
// nothing to do. An aside without a live database means the swap did not finish, so the old files
// are moved back. An aside next to a live database means it did, and the key is needed to complete
// the work. read_key is called only in that last case.
void recover_interrupted_restore(const fs::path& database,
                                 const std::function<std::optional<db::DatabaseKey>()>& read_key) {
  fs::path aside = database;
  // Only the last extension is replaced: "app.db" becomes "app.db.before-restore", in the same
  // directory.
  aside.replace_extension("db.before-restore");
  std::error_code ec;
  const fs::file_status st = fs::status(database, ec);
  // A failed status query counts as missing too, not only a plain absence.
  const bool live_missing = ec || !fs::exists(st);
  if (!platform::is_plain_file(aside)) return;
  if (!live_missing) {
    // A restore stopped after its swap: the restored database is in place.
    if (!read_key) return;
    std::optional<db::DatabaseKey> key = read_key();
    // Without a readable key both files stay as they are, and the next start comes through here
    // again.
    if (!key) return;
    if (privacy::keep_aside_after_finished_swap(database, *key)) {
      log::get(kLogTarget)->warn("a restore stopped after its swap was finished; the previous database was kept");
    }
    return;
  }
  const std::string d = database.string();
  const std::string a = aside.string();
  // SQLite finds the "-wal" and "-shm" files by the database's name. The "-wal" file can hold
  // committed changes that the main file lacks, so it has to go back together with it.
  platform::rollback_moves(keep_present_asides({{d, a}, {d + "-wal", a + "-wal"}, {d + "-shm", a + "-shm"}}));
}

// The first match wins, so the order of the candidates is their order of preference. The
// error_code overload turns a path that cannot be examined into a non-match instead of an
// exception.
std::optional<fs::path> find_engine_executable(const std::vector<fs::path>& candidates) {
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

// Counts by file name and skips symbolic links, both as the directory and as entries. A directory
// that is missing or cannot be listed counts as 0.
uint64_t count_gguf_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || platform::is_symlink(dir)) return 0;
  uint64_t count = 0;
  for (const std::string& name : platform::list_entry_names(dir).value_or(std::vector<std::string>{})) {
    if (platform::is_symlink(dir / name)) continue;
    // The last dot decides, in any letter case: "model.Q4.GGUF" counts, a file named just "gguf"
    // does not.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && ascii_lowercase(name.substr(dot + 1)) == "gguf") ++count;
  }
  return count;
}

// Arguments fill the placeholders by position, so a new line in the text needs its argument at the
// matching place.
std::string format_diagnostic(const Diagnostic& d) {
  return fmt::format(
      "version=0.1.1\nplatform={}\ncpu={}\nram_bytes={}\navailable_ram_bytes={}\nmemory_profile={}\n"
      "preferred_engine={}\nengine_present={}\nmodels_visible={}\ndatabase_encrypted={}\nprofile={}\nkey_store={}\n",
      d.platform, d.cpu, d.ram_bytes, d.available_ram_bytes, d.memory_profile, d.preferred_engine, d.engine_present,
      d.models_visible, d.database_encrypted, d.profile, d.key_store);
}

// Without a resource directory the list is empty, and find_engine_executable then finds nothing.
std::vector<fs::path> engine_candidates(const shell::PathResolver& paths) {
  std::vector<fs::path> out;
  if (auto dir = paths.resource_dir()) {
    out.push_back(*dir / "llama" / "llama-server");
    out.push_back(*dir / "binaries" / "llama" / "llama-server");
  }
  return out;
}

namespace {

// The key of an encrypted database that stands at the profile's database
// path; none when the file is not one or the key does not read.
std::optional<db::DatabaseKey> existing_database_key(const profile::ProfilePaths& paths) {
  auto kind = db::probe_database_file(paths.database);
  // Only a file classed as kOther can need an existing key; a plaintext database has none.
  if (!kind || *kind != db::DatabaseFileKind::kOther) return std::nullopt;
  auto wrapping = db::wrapping_key_directory(paths);
  if (!wrapping) return std::nullopt;
  // Passes true, as open_profile_database does for the same kind of file: the key must already
  // exist, since a new one could not open this database.
  auto key = db::read_database_key(paths.config / std::string(db::kKeyFileName), true, *wrapping);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Opens (or creates) the profile's database; returns it with whether it is
// encrypted.
Result<std::pair<db::Connection, bool>> open_profile_database(const profile::ProfilePaths& paths) {
  auto kind = db::probe_database_file(paths.database);
  if (!kind) return fail(startup_error(to_string(kind.error())));
  if (*kind == db::DatabaseFileKind::kPlaintext) {
    auto opened = db::open_plaintext_database(paths.database);
    if (!opened) return fail(startup_error(to_string(opened.error())));
    return std::pair{std::move(*opened), false};
  }
  // An existing encrypted database can only be opened with the key it was made with, so the key
  // file is then required. For a new database it may still be absent.
  const bool required = *kind == db::DatabaseFileKind::kOther;
  if (!required) {
    // The key file lives in this directory, so a first start needs it before the key is read or
    // made.
    if (auto made = platform::create_private_directories(paths.config); !made) {
      return fail(startup_error(io_text(made.error())));
    }
  }
  auto wrapping = db::wrapping_key_directory(paths);
  if (!wrapping) return fail(startup_error(wrapping.error()));
  auto key = db::read_database_key(paths.config / std::string(db::kKeyFileName), required, *wrapping);
  if (!key) return fail(startup_error(key.error()));
  auto opened = db::open_encrypted_database(paths.database, *key);
  // Wiped before the result is checked, so the key is cleared on the failure path as well.
  key->wipe();
  if (!opened) return fail(startup_error(to_string(opened.error())));
  return std::pair{std::move(*opened), true};
}

// The test profile's replacements, from the environment: the graphics
// backend (SORVI_TEST_GPU_BACKEND, "cpu" or "vulkan"; for the hardware
// record, the start-up check and the GPU engine install alike), the digest
// document (SORVI_TEST_ENGINE_HASHES, a file) and the release endpoint
// (SORVI_TEST_ENGINE_ENDPOINT).
Result<models::GpuEngineSource> test_engine_overrides() {
  // A variable that is set but empty counts as not set.
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
  };
  models::GpuEngineSource source;
  if (auto backend = variable("SORVI_TEST_GPU_BACKEND")) {
    const auto parsed = models::parse_engine_backend(*backend);
    if (!parsed) return fail(startup_error("SORVI_TEST_GPU_BACKEND must be cpu, vulkan or metal"));
    models::override_gpu_probe(models::GpuProbe{std::nullopt, static_cast<models::GpuBackend>(*parsed)});
  }
  // An unreadable or malformed document stops the start instead of falling back to the default
  // source, so a test cannot run against the wrong digests unnoticed.
  if (auto hashes = variable("SORVI_TEST_ENGINE_HASHES")) {
    auto text = platform::read_file(*hashes);
    if (!text) return fail(startup_error(to_string(text.error())));
    auto assets = models::parse_engine_hashes(*text);
    if (!assets) return fail(startup_error(to_string(assets.error())));
    source.assets = std::move(*assets);
  }
  if (auto endpoint = variable("SORVI_TEST_ENGINE_ENDPOINT")) source.endpoint = *endpoint;
  return source;
}

}  // namespace

// Only a test profile reads the routes variable, and it never receives the system environment:
// without routes it gets the closed one, and malformed routes are an error.
Result<web_search::FetchEnv> web_fetch_env(profile::ProfileKind kind) {
  if (kind != profile::ProfileKind::kTest) return web_search::FetchEnv::system();
  const char* routes = std::getenv("SORVI_TEST_WEB_ROUTES");
  if (routes == nullptr || *routes == '\0') return web_search::FetchEnv::closed();
  auto env = web_search::parse_test_routes(routes);
  if (!env) return fail(startup_error("SORVI_TEST_WEB_ROUTES is malformed"));
  return std::move(*env);
}

namespace {

// A backend name that does not parse counts as the CPU backend.
models::EngineBackend detected_backend(const models::HardwareInfo& hw) {
  return models::parse_engine_backend(hw.engine_backend).value_or(models::EngineBackend::kCpu);
}

}  // namespace

namespace {

// Refuses a non-production profile whose database would lie inside the
// production profile; creates the production profile's directories.
Status guard_profile(const profile::ProfilePaths& paths) {
  if (paths.kind != profile::ProfileKind::kProduction) {
    auto production = profile::resolve_data_directory(profile::kAppIdentifier);
    if (!production) return fail(startup_error(production.error()));
    // Runs before the database is probed or opened, so a misplaced profile leaves the production
    // data untouched.
    if (platform::is_strictly_inside(paths.database, *production)) {
      return fail(startup_error("refusing to open a database inside the production profile"));
    }
    return {};
  }
  // The config directory is not among these; open_profile_database creates it when it is about to
  // make a new database.
  for (const fs::path* dir : {&paths.root, &paths.models, &paths.logs}) {
    if (auto ok = platform::create_private_directories(*dir); !ok) return fail(startup_error(io_text(ok.error())));
  }
  return {};
}

// A missing engine is logged but does not stop the start. The empty result travels on to
// start_engine_manager, which publishes the engine as not ready.
std::optional<fs::path> locate_engine(const SetupEnvironment& env) {
  std::optional<fs::path> engine_binary = find_engine_executable(env.engine_candidates);
  if (engine_binary) {
    log::get(kLogTarget)->info("llama-server: {}", engine_binary->string());
  } else {
    log::get(kLogTarget)->error("llama-server binary not found; build it with scripts/build-engine.sh");
  }
  return engine_binary;
}

// Logs the start-up line and writes logs/diagnostic.txt (best effort).
void write_startup_diagnostic(const profile::ProfilePaths& paths, const models::HardwareInfo& hardware,
                              bool engine_present, bool encrypted) {
  uint64_t models_visible = count_gguf_files(paths.models);
  // The optional second model directory is added to the count of the first.
  if (paths.models_read) models_visible += count_gguf_files(*paths.models_read);
  Diagnostic diagnostic;
  diagnostic.platform = hardware.os + " " + hardware.arch;
  diagnostic.cpu = hardware.cpu_brand;
  diagnostic.ram_bytes = hardware.total_ram_bytes;
  diagnostic.available_ram_bytes = hardware.available_ram_bytes;
  diagnostic.memory_profile = std::string(models::to_string(hardware.memory_profile));
  diagnostic.preferred_engine = hardware.engine_backend;
  diagnostic.engine_present = engine_present;
  diagnostic.models_visible = models_visible;
  diagnostic.database_encrypted = encrypted;
  diagnostic.profile = paths.name;
  diagnostic.key_store = std::string(platform::kKeyStoreName);
  log::get(kLogTarget)
      ->info("startup diagnostic profile={} encrypted={} engine_present={} models_visible={}", paths.name, encrypted,
             engine_present, models_visible);
  // Nothing is written when the directory cannot be made, and the result of the write is dropped,
  // so a full disk cannot stop the start.
  if (platform::create_private_directories(paths.logs)) {
    (void)platform::durable_write(paths.logs / "diagnostic.txt", format_diagnostic(diagnostic));
  }
}

// The engine manager; without an engine its readiness is published as
// false at once. The start-up check runs in the background.
std::shared_ptr<models::EngineManager> start_engine_manager(const profile::ProfilePaths& paths,
                                                            const std::optional<fs::path>& engine_binary,
                                                            const std::shared_ptr<platform::HttpClient>& http,
                                                            const models::HardwareInfo& hardware,
                                                            const SetupEnvironment& env) {
  auto engine = std::make_shared<models::EngineManager>(paths.logs, engine_binary, http, env.engine_timings);
  if (!engine_binary) {
    engine->publish_ready(false);
  } else {
    log::get(kLogTarget)->info("bundled CPU engine is ready; an optional GPU build will not block it");
  }
  if (env.background_tasks) {
    // The thread is detached and may outlive this call, so it captures copies: the root path, the
    // backend, and a shared pointer that keeps the manager alive until the check ends.
    std::thread([root = paths.root, engine, backend = detected_backend(hardware)] {
      models::startup_engine_check(root, *engine, backend);
    }).detach();
  }
  return engine;
}

}  // namespace

namespace {

// No ingest runs yet: a document still "processing" was cut off when the
// program last ended, and would otherwise show a spinner for good.
void settle_interrupted_documents(db::DatabaseSlot& slot) {
  // A database failure here is only logged; the start goes on with the documents unsettled.
  auto changed = db::with_database(slot, [](db::Connection& c) { return db::mark_interrupted_documents(c); });
  if (!changed) {
    log::get(kLogTarget)->warn("interrupted documents not settled: {}", to_string(changed.error()));
  } else if (*changed > 0) {
    log::get(kLogTarget)->warn("{} document(s) interrupted while indexing", *changed);
  }
  // A deletion cut off: its documents stay out of every list and search,
  // and their rows are removed in the background, as is an old search index
  // left set aside.
  auto marked = db::with_database(slot, [](db::Connection& c) { return db::next_marked_document(c); });
  auto set_aside = db::with_database(slot, [](db::Connection& c) { return db::search_index_set_aside(c); });
  // In each pair the first test asks whether the query succeeded, the second whether it found
  // anything. A failed query therefore starts no removal.
  if ((marked && *marked) || (set_aside && *set_aside)) rag::start_removing_marked_documents(slot);
}

}  // namespace

Result<std::unique_ptr<state::AppState>> build_app_state(const profile::ProfilePaths& paths,
                                                         const SetupEnvironment& env) {
  RZ_CHECK(guard_profile(paths));
  log::get(kLogTarget)
      ->info("profile {} cache {} documents {}", paths.name, paths.caches.string(), paths.documents.string());

  // Must come before the database is opened. With the live file still set aside,
  // open_profile_database would see no database and create an empty one in its place. The lambda
  // delays reading the key until the restore turns out to need it.
  recover_interrupted_restore(paths.database, [&paths] { return existing_database_key(paths); });
  auto database = RZ_TRY(open_profile_database(paths));

  auto http = platform::HttpClient::build(build_http_client());
  if (!http) return fail(startup_error(to_string(http.error())));

  models::GpuEngineSource gpu_source;
  // Set before hardware_snapshot() below, because the test profile's graphics backend has to be in
  // place when the hardware is examined.
  if (paths.kind == profile::ProfileKind::kTest) gpu_source = RZ_TRY(test_engine_overrides());
  const std::optional<fs::path> engine_binary = locate_engine(env);
  const models::HardwareInfo hardware = models::hardware_snapshot();
  write_startup_diagnostic(paths, hardware, engine_binary.has_value(), database.second);
  auto engine = start_engine_manager(paths, engine_binary, *http, hardware, env);

  models::Catalog catalog = models::parse_bundled_catalog();
  // The context limits are taken from the catalog here, before the catalog is moved into the
  // state.
  auto provider = std::make_shared<providers::LocalProvider>(engine, paths.models, *http,
                                                             providers::build_context_limits(catalog.models));
  provider->set_models_read_dir(paths.models_read);

  auto state = std::make_unique<state::AppState>(std::move(database.first), paths, *http, database.second);
  state->engine = engine;
  state->gpu_source = std::move(gpu_source);
  state->web_env = RZ_TRY(web_fetch_env(paths.kind));
  state->local_provider = provider;
  state->providers = providers::new_provider_registry(provider);
  state->catalog = std::move(catalog);
  // Needs both the state's database and its local_provider, so it follows their assignment.
  reload_engine_settings(*state);
  // Runs before the state is handed out, so no ingest of this run can be mistaken for an
  // interrupted one.
  settle_interrupted_documents(state->db);
  return state;
}

// Reads the stored settings anew and passes them to the local provider, which must already be set
// in the state.
void reload_engine_settings(state::AppState& state) {
  const uint32_t context = launch_context_from(db::get_setting_or_default(state.db, "contextSize"));
  const std::string threads_text = db::get_setting_or_default(state.db, "threads");
  const auto parsed = parse_setting_u32(threads_text);
  // The same rule as launch_threads_from, written out so that the hardware is queried only when
  // needed: "8" gives 8 without a query, while "0" or "x" gives the recommended count.
  const uint32_t threads = parsed && *parsed != 0 ? *parsed : models::hardware_snapshot().recommended_threads;
  state.local_provider->set_engine_settings(context, threads);
}

Status setup_application(shell::Shell& shell, const SetupEnvironment& env) {
  const profile::ProfilePaths* paths = resolved_profile();
  if (paths == nullptr) return fail(startup_error("application profile was not resolved before startup"));
  auto shell_data = shell.paths().data_dir();
  if (!shell_data) return fail(shell_data.error());
  // The shell and the profile work out the data directory separately. Stopping on a difference
  // keeps one run from spreading its data over two places.
  if (!profile::is_same_location(*shell_data, paths->data)) {
    return fail(startup_error(fmt::format("RizuzAvov data directory {} does not match the resolved {} profile {}",
                                          shell_data->string(), paths->name, paths->data.string())));
  }
  auto state = RZ_TRY(build_app_state(*paths, env));
  // Ownership passes on only once the state is complete, so commands never see one that is half
  // built.
  state::place_state(std::move(state));
  return {};
}

void on_exit() {
  // The state is null when setup failed or never ran, so an exit after a failed start does nothing
  // here.
  if (state::AppState* st = state::current_state(); st != nullptr && st->engine) st->engine->shutdown_engines();
}

}  // namespace zedevared_uzo::app
