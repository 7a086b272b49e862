#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"
#include "privacy/backup_format.h"
#include "privacy/progress.h"

namespace zedevared_uzo::privacy {

namespace fs = std::filesystem;

// Where the production profile lies, and where plaintext may be staged.
struct ProductionGuard {
  // The user's data folder (none: the production profile is unresolvable).
  std::optional<fs::path> os_data_root;
  // The system's temporary folder, for staging outside the profile.
  fs::path temp_dir;

  // From the process: the user's data folder and TMPDIR (or /tmp).
  static ProductionGuard from_process();

  // True when `path` (existing or not) is the production profile directory
  // or lies inside it; fails with "the production profile could not be
  // resolved, so the backup was refused".
  std::expected<bool, std::string> is_inside_production_profile(const fs::path& path) const;
  // Fails with "refusing to read or write a backup inside the production
  // profile" when it is, or with the resolution failure.
  std::expected<void, std::string> refuse_production_profile_path(const fs::path& path) const;
};

// What a backup needs of the application.
struct BackupRequest {
  db::DatabaseSlot& slot;
  fs::path caches_dir;
  bool database_encrypted = true;
  fs::path target;
  std::string_view passphrase;
  // The profile's folder: no file below it is ever replaced by a backup
  // (none: not checked).
  fs::path profile_root;
  // The live database and its key file: the snapshot is read through a
  // connection of its own, so the slot stays free for the window's commands.
  fs::path database_path;
  fs::path key_file;
  fs::path wrapping_dir;
};

// "sorvi-backup-{ms}-{8 hex}" or "sorvi-restore-{ms}-{8 hex}" in `parent`.
fs::path fresh_staging_path(const fs::path& parent, std::string_view prefix);

// Writes the backup file for create_local_backup and records lastBackupAt;
// answers the recorded milliseconds as decimal text. Failures are coded
// errors (password_required, backup_inside_profile, backup_too_large,
// backup_failed).
Result<std::string> create_local_backup(const BackupRequest& request, const ProductionGuard& guard, Reporter& reporter);

}  // namespace zedevared_uzo::privacy
