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

// The files a restore leaves beside the live database D. While a restore
// runs, the previous database and its journal files carry the moved-aside
// names, which start-up recovery moves back when no live database exists.
// Once the restored database has passed its final check they take the
// safety-copy names, which neither recovery nor a later restore reads as an
// interrupted restore.
fs::path moved_aside_path(const fs::path& database);    // rizuzavov.db.before-restore
fs::path sealed_beside_path(const fs::path& database);  // rizuzavov.db.restore
fs::path safety_copy_path(const fs::path& database);    // rizuzavov.db.safety-copy

// Zeroes and removes the safety copy of the database before the last restore
// (the database file and its "-wal" and "-shm" files). Failures are ignored.
void remove_safety_copy(const fs::path& database);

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
// and swap, reopen. Failures are coded errors. After a success the previous
// database is the safety copy (an older one is zeroed and removed), and the
// later of the two lastBackupAt values is kept.
Status restore_backup(const RestoreRequest& request, const ProductionGuard& guard, Reporter& reporter);

// The swap, for a plaintext copy inside the staging folder that already
// holds the backup's authenticated database (`database_size` bytes): judges
// it, seals it with `key`, moves the live files aside, puts the sealed copy
// in place and checks it opens; then the moved files become the safety copy.
// Every failure after the first move puts the moved files back. Failures are
// texts.
struct SwapOptions {
  bool force_copy = false;
};
std::expected<void, std::string> apply_restore(const fs::path& plaintext_copy, uint64_t database_size,
                                               const fs::path& database, const db::DatabaseKey& key,
                                               const ProductionGuard& guard, Reporter& reporter,
                                               const SwapOptions& options = {});

// Start-up, after a restore that was stopped between its swap and keeping
// the safety copy: the live database stands beside the moved-aside files.
// When the live database opens with `key` (the restore's own final check),
// the moved-aside files become the safety copy, as a finished restore leaves
// them, and the answer is true; otherwise nothing is moved.
bool keep_aside_after_finished_swap(const fs::path& database, const db::DatabaseKey& key);

// Opens a plaintext database that came from outside without trusting its
// schema: defensive mode and trusted_schema off before anything runs, a
// schema version above ours is "unsupported_backup", before migration only
// our own tables, indexes, triggers and views may exist, and after it every
// one of them must be defined exactly as in a freshly migrated database (the
// `sql` of each entry of sqlite_schema); "corrupt_backup" otherwise.
std::expected<db::Connection, std::string> open_untrusted_plaintext(const fs::path& path);

}  // namespace zedevared_uzo::privacy
