#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zedevared_uzo::profile {

namespace fs = std::filesystem;

// The application identifier: the production profile's folder name.
inline constexpr std::string_view kAppIdentifier = "vod.ezovodado.zuz";

enum class ProfileKind { kProduction, kDevelopment, kTest };

std::string_view to_string(ProfileKind kind);  // "production", "development", "test"

// Every file and directory of the resolved profile. All paths are absolute
// and normalised.
struct ProfilePaths {
  fs::path root;
  fs::path data;      // the profile directory again: the shell's data directory
  fs::path config;    // holds the database key file
  fs::path caches;    // temporary files, cleaned at start-up
  fs::path logs;      // log files and diagnostic.txt
  fs::path local;     // the shell's local-data directory (non-production)
  fs::path database;  // rizuzavov.db, directly in the profile directory
  fs::path documents;
  fs::path models;                      // the writable model directory
  std::optional<fs::path> models_read;  // read-only models (never in production)
  fs::path engine;                      // the optional GPU build of the engine
  fs::path catalog;                     // the cached catalog document
  std::string name;
  ProfileKind kind = ProfileKind::kProduction;

  static ProfilePaths for_root(const fs::path& root, ProfileKind kind);
};

// What resolution reads from the process: the user's data folder and the
// three environment variables as raw bytes (none when unset).
struct ProfileEnvironment {
  std::optional<fs::path> os_data_root;
  std::optional<std::string> profile;
  std::optional<std::string> data_dir;
  std::optional<std::string> models_read_dir;

  static ProfileEnvironment from_process();
};

using ProfileResult = std::expected<ProfilePaths, std::string>;

// Chooses and checks the profile; a failure is the text that start-up prints
// after "Sorvi profile: ".
ProfileResult resolve_profile(std::string_view identifier, const ProfileEnvironment& env);
ProfileResult resolve_profile(std::string_view identifier);

// The production root (not yet validated) for `os_data_root`.
std::expected<fs::path, std::string> resolve_data_directory(std::string_view identifier,
                                                            const std::optional<fs::path>& os_data_root);
std::expected<fs::path, std::string> resolve_data_directory(std::string_view identifier);

// The absolute path with "." and ".." applied, or a failure text.
std::expected<fs::path, std::string> validate_profile_path(const fs::path& path);

// True when both paths name the same place: canonical forms when both exist,
// else validated (or given) forms, compared component by component.
bool is_same_location(const fs::path& a, const fs::path& b);

// Fails when `candidate` is inside or equal to the production root.
std::expected<void, std::string> ensure_outside_directory(const fs::path& candidate, const fs::path& production);

// A test profile directory must carry the test marker, or hold no database.
std::expected<void, std::string> check_profile_marker(const fs::path& root);

// Nothing on success; the error's display text on failure.
std::optional<std::string> io_error_text(const Status& outcome);

}  // namespace zedevared_uzo::profile
