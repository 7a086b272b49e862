#include "app/setup.h"

#include <fmt/format.h>

#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "db/key_file.h"
#include "platform/paths.h"

namespace zedevared_uzo::app {

namespace {
constexpr std::string_view kLogTarget = "zedevared_uzo";

AppError startup_error(std::string text) { return message_error(text); }

std::string io_text(const AppError& e) {
  const auto* io = e.as<AppError::Io>();
  return io != nullptr ? io->message : to_string(e);
}
}  // namespace

platform::HttpClientOptions build_http_client() {
  platform::HttpClientOptions options;
  options.user_agent = "RizuzAvov/0.1.1";
  options.connect_timeout = std::chrono::seconds(15);
  return options;
}

std::vector<platform::FileMove> keep_present_asides(std::vector<platform::FileMove> moves) {
  std::erase_if(moves, [](const platform::FileMove& m) { return !platform::is_plain_file(m.aside); });
  return moves;
}

void recover_interrupted_restore(const fs::path& database) {
  fs::path aside = database;
  aside.replace_extension("db.before-restore");
  std::error_code ec;
  const fs::file_status st = fs::status(database, ec);
  const bool live_missing = ec || !fs::exists(st);
  if (!platform::is_plain_file(aside) || !live_missing) return;
  const std::string d = database.string();
  const std::string a = aside.string();
  platform::rollback_moves(keep_present_asides({{d, a}, {d + "-wal", a + "-wal"}, {d + "-shm", a + "-shm"}}));
}

std::optional<fs::path> find_engine_executable(const std::vector<fs::path>& candidates) {
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

uint64_t count_gguf_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || platform::is_symlink(dir)) return 0;
  uint64_t count = 0;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (platform::is_symlink(p)) continue;
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && ascii_lowercase(name.substr(dot + 1)) == "gguf") ++count;
  }
  return count;
}

std::string format_diagnostic(const Diagnostic& d) {
  return fmt::format(
      "version=0.1.1\nplatform={}\ncpu={}\nram_bytes={}\navailable_ram_bytes={}\nmemory_profile={}\n"
      "preferred_engine={}\nengine_present={}\nmodels_visible={}\ndatabase_encrypted={}\nprofile={}\nkey_store={}\n",
      d.platform, d.cpu, d.ram_bytes, d.available_ram_bytes, d.memory_profile, d.preferred_engine, d.engine_present,
      d.models_visible, d.database_encrypted, d.profile, d.key_store);
}

Result<std::unique_ptr<state::AppState>> open_app_state(const profile::ProfilePaths& paths) {
  // Guard the production profile, or create its directories.
  if (paths.kind != profile::ProfileKind::kProduction) {
    auto production = profile::resolve_data_directory(profile::kAppIdentifier);
    if (!production) return fail(startup_error(production.error()));
    if (platform::is_strictly_inside(paths.database, *production)) {
      return fail(startup_error("refusing to open a database inside the production profile"));
    }
  } else {
    for (const fs::path* dir : {&paths.root, &paths.models, &paths.logs}) {
      if (auto ok = platform::create_private_directories(*dir); !ok) return fail(startup_error(io_text(ok.error())));
    }
  }
  log::get(kLogTarget)
      ->info("profile {} cache {} documents {}", paths.name, paths.caches.string(), paths.documents.string());

  recover_interrupted_restore(paths.database);

  // The database.
  const fs::path key_path = paths.config / std::string(db::kKeyFileName);
  auto wrapping = db::wrapping_key_directory(paths);
  auto kind = db::probe_database_file(paths.database);
  if (!kind) return fail(startup_error(to_string(kind.error())));
  std::optional<db::Connection> connection;
  bool encrypted = true;
  if (*kind == db::DatabaseFileKind::kPlaintext) {
    auto opened = db::open_plaintext_database(paths.database);
    if (!opened) return fail(startup_error(to_string(opened.error())));
    connection = std::move(*opened);
    encrypted = false;
  } else {
    const bool required = *kind == db::DatabaseFileKind::kOther;
    if (!required) {
      if (auto made = platform::create_private_directories(paths.config); !made) {
        return fail(startup_error(io_text(made.error())));
      }
    }
    if (!wrapping) return fail(startup_error(wrapping.error()));
    auto key = db::read_database_key(key_path, required, *wrapping);
    if (!key) return fail(startup_error(key.error()));
    auto opened = db::open_encrypted_database(paths.database, *key);
    key->wipe();
    if (!opened) return fail(startup_error(to_string(opened.error())));
    connection = std::move(*opened);
  }

  // The one HTTP client.
  auto http = platform::HttpClient::build(build_http_client());
  if (!http) return fail(startup_error(to_string(http.error())));

  return std::make_unique<state::AppState>(std::move(*connection), paths, std::move(*http), encrypted);
}

}  // namespace zedevared_uzo::app
