#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "core/result.h"
#include "db/database_key.h"
#include "models/engine.h"
#include "platform/fs.h"
#include "profile/profile.h"
#include "shell/shell.h"

namespace zedevared_uzo::app {

namespace fs = std::filesystem;

// The process's one HTTP client options: user agent "RizuzAvov/0.1.1" and a
// 15-second connect timeout; nothing else is set.
platform::HttpClientOptions build_http_client();

// The moves whose aside file is a plain file, in order.
std::vector<platform::FileMove> keep_present_asides(std::vector<platform::FileMove> moves);

// Start-up recovery of an interrupted restore. When the live database is
// missing and its aside copy is there, the moved-aside files are put back.
// When both are there, the restore was stopped after its swap: if the live
// database opens with the key that `read_key` gives, the moved-aside files
// become the safety copy, as a finished restore leaves them; otherwise (or
// without `read_key`) nothing is moved.
void recover_interrupted_restore(const fs::path& database,
                                 const std::function<std::optional<db::DatabaseKey>()>& read_key = {});

// The first candidate that is an existing regular file (links followed).
std::optional<fs::path> find_engine_executable(const std::vector<fs::path>& candidates);

// Entries of `dir` (not recursive, links skipped) whose extension is "gguf"
// in any letter case; 0 when `dir` is not a directory or is a link.
uint64_t count_gguf_files(const fs::path& dir);

// What setup found, for the start-up diagnostic.
struct Diagnostic {
  std::string platform;  // "<os> <arch>"
  std::string cpu;
  uint64_t ram_bytes = 0;
  uint64_t available_ram_bytes = 0;
  std::string memory_profile;
  std::string preferred_engine;
  bool engine_present = false;
  uint64_t models_visible = 0;
  bool database_encrypted = false;
  std::string profile;
  std::string key_store;
};
// The twelve "label=value" lines of diagnostic.txt.
std::string format_diagnostic(const Diagnostic& d);

// How web searches reach the web for a profile of this kind: the system's
// resolver and CAs; in the test profile only the stand-in hosts named by
// SORVI_TEST_WEB_ROUTES (see web_search::parse_test_routes), and nothing at
// all beyond loopback when it is unset. Other profiles never read the
// variable. A malformed value fails.
Result<web_search::FetchEnv> web_fetch_env(profile::ProfileKind kind);

// What setup takes from its surroundings; tests choose it.
struct SetupEnvironment {
  // Where the CPU engine may be, in order of preference.
  std::vector<fs::path> engine_candidates;
  models::EngineTimings engine_timings;
  // The start-up engine check and the catalog refresh run in the background.
  bool background_tasks = true;
};

// The engine candidates beside the executable: "llama/llama-server", then
// "binaries/llama/llama-server". A development build finds the engine that
// scripts/build-engine.sh placed in its build folder the same way.
std::vector<fs::path> engine_candidates(const shell::PathResolver& paths);

// Builds the application state for a resolved profile: guards the production
// profile (or creates its directories), recovers an interrupted restore,
// opens the database with its key, builds the HTTP client, finds the engine,
// probes the hardware, writes the start-up diagnostic, builds the engine
// manager, the catalog, the local provider and the registry, and loads the
// engine settings. Failures are the start-up texts as Msg errors.
Result<std::unique_ptr<state::AppState>> build_app_state(const profile::ProfilePaths& paths,
                                                         const SetupEnvironment& env = {});

// The settings contextSize and threads turned into the provider's launch
// context and thread count. Never fails.
void reload_engine_settings(state::AppState& state);

// The setup hook: checks that the shell's data directory is the profile's,
// builds and places the state, and starts the background tasks.
Status setup_application(shell::Shell& shell, const SetupEnvironment& env);

// The exit path: stops the engine processes that are not in use.
void on_exit();

}  // namespace zedevared_uzo::app
