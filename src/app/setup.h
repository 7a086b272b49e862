#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "core/result.h"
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

// Puts the database files of an interrupted restore back when the live
// database is missing and its aside copy is there.
void recover_interrupted_restore(const fs::path& database);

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

// Opens the profile's database (steps: guard against the production profile,
// production directories, restore recovery, probe, key, open) and builds the
// application state with the shared HTTP client. Failures are the start-up
// texts as Msg errors.
Result<std::unique_ptr<state::AppState>> open_app_state(const profile::ProfilePaths& paths);

}  // namespace zedevared_uzo::app
