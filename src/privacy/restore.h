#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"
#include "privacy/backup.h"
#include "privacy/backup_format.h"
#include "privacy/progress.h"

namespace zedevared_uzo::privacy {

namespace fs = std::filesystem;

// The files a restore leaves beside the live database D.
fs::path moved_aside_path(const fs::path& database);    // rizuzavov.db.before-restore
fs::path sealed_beside_path(const fs::path& database);  // rizuzavov.db.restore

// What a restore needs of the application.
struct RestoreRequest {
  db::DatabaseSlot& slot;
  bool& database_encrypted;  // read at the start; set after a successful restore
  fs::path database_path;
  fs::path key_file;
  fs::path wrapping_dir;
  fs::path caches_dir;
  std::string_view backup_path;
  std::string_view passphrase;
  bool confirm_replace = false;
  // True while a reply, a download or an indexing pass runs.
  std::function<bool()> is_busy;
  // Called after a successful restore, once the new database is open.
  std::function<void()> after_restore;
  // Test profile: the swap copies instead of renaming.
  bool force_copy_swap = false;
};

// restore_local_backup's work: refusals, trial read, key, detach, staging
// and swap, reopen. Failures are coded errors.
Status restore_backup(const RestoreRequest& request, const ProductionGuard& guard, Reporter& reporter);

// The swap, for a plaintext copy inside the staging folder that already
// holds the backup's authenticated database (`database_size` bytes): judges
// it, seals it with `key`, moves the live files aside, puts the sealed copy
// in place and checks it opens. Every failure after the first move puts the
// moved files back. Failures are texts.
struct SwapOptions {
  bool force_copy = false;
};
std::expected<void, std::string> apply_restore(const fs::path& plaintext_copy, uint64_t database_size,
                                               const fs::path& database, const db::DatabaseKey& key,
                                               const ProductionGuard& guard, Reporter& reporter,
                                               const SwapOptions& options = {});

// Opens a plaintext database that came from outside without trusting its
// schema: defensive mode and trusted_schema off before anything runs, a
// schema version above ours is "unsupported_backup", and before and after
// migration only our own tables, indexes, triggers and views may exist
// ("corrupt_backup" otherwise).
std::expected<db::Connection, std::string> open_untrusted_plaintext(const fs::path& path);

}  // namespace zedevared_uzo::privacy
