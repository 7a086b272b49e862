#include "privacy/backup.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "core/clock.h"
#include "core/error_codes.h"
#include "db/settings.h"
#include "platform/data_dir.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "privacy/backup_errors.h"
#include "privacy/file_tree.h"
#include "profile/profile.h"

namespace zedevared_uzo::privacy {

namespace {

using Failure = std::unexpected<std::string>;
constexpr char kSnapshotName[] = "sorvi-snapshot.db";
constexpr char kPartialName[] = "sorvi-backup.partial";

uint32_t random_u32() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
    value = static_cast<uint32_t>(::getpid());
  return value;
}

// The checkpoint, then VACUUM INTO the snapshot (path bound, never spliced).
Status vacuum_into_snapshot(db::DatabaseSlot& slot, const fs::path& snapshot) {
  return db::with_database(slot, [&](db::Connection& c) -> Status {
    RZ_CHECK(c.execute_batch("PRAGMA wal_checkpoint(FULL);"));
    db::Statement vacuum = RZ_TRY(c.prepare("VACUUM INTO ?1"));
    RZ_CHECK(vacuum.bind_text(1, snapshot.string()));
    return vacuum.run();
  });
}

// The encrypted database exported into a plaintext file through an attached
// database with an empty key; the attachment is always dropped again.
Status export_plaintext_snapshot(db::DatabaseSlot& slot, const fs::path& snapshot) {
  return db::with_database(slot, [&](db::Connection& c) -> Status {
    RZ_CHECK(c.execute_batch("PRAGMA wal_checkpoint(FULL);"));
    const int64_t version = RZ_TRY(c.query_int64("PRAGMA user_version"));
    {
      db::Statement attach = RZ_TRY(c.prepare("ATTACH DATABASE ?1 AS plaintext KEY ''"));
      RZ_CHECK(attach.bind_text(1, snapshot.string()));
      RZ_CHECK(attach.run());
    }
    // The snapshot is scratch: read back at once and removed, and start-up
    // removes one that a crash left. Journalling and syncing it would only
    // write every page more often.
    Status exported = c.execute_batch(
        "PRAGMA plaintext.journal_mode = OFF; PRAGMA plaintext.synchronous = OFF; "
        "SELECT sqlcipher_export('plaintext'); PRAGMA plaintext.user_version = " +
        std::to_string(version) + ";");
    Status detached = c.execute_batch("DETACH DATABASE plaintext;");
    RZ_CHECK(exported);
    return detached;
  });
}

Result<Manifest> backup_counts(const fs::path& snapshot) {
  db::DatabaseSlot slot(RZ_TRY(db::open_plaintext_database(snapshot)));
  return db::with_database(slot, [](db::Connection& c) -> Result<Manifest> {
    Manifest m;
    m.schema_version = static_cast<uint32_t>(RZ_TRY(c.query_int64("PRAGMA user_version")));
    m.conversations = RZ_TRY(c.query_int64("SELECT count(*) FROM conversations"));
    m.messages = RZ_TRY(c.query_int64("SELECT count(*) FROM messages"));
    m.documents = RZ_TRY(c.query_int64("SELECT count(*) FROM documents"));
    m.chunks = RZ_TRY(c.query_int64("SELECT count(*) FROM chunks"));
    m.created_unix_ms = static_cast<uint64_t>(now_unix_ms());
    return m;
  });
}

struct Staging {
  fs::path dir;
  bool owned = false;  // the command's own temporary folder
  fs::path snapshot() const { return dir / kSnapshotName; }
  fs::path partial() const { return dir / kPartialName; }
};

std::expected<Staging, std::string> choose_staging(const fs::path& caches, const ProductionGuard& guard) {
  auto caches_inside = guard.is_inside_production_profile(caches);
  if (!caches_inside) return Failure(caches_inside.error());
  if (!*caches_inside) return Staging{caches, false};
  Staging staging{fresh_staging_path(guard.temp_dir, "sorvi-backup"), true};
  auto inside = guard.is_inside_production_profile(staging.dir);
  if (!inside) return Failure(inside.error());
  if (*inside) return Failure("refusing to write a backup snapshot inside the production profile");
  return staging;
}

std::expected<void, std::string> make_snapshot(const BackupRequest& request, const Staging& staging) {
  const fs::path snapshot = staging.snapshot();
  if (request.database_encrypted) {
    if (auto removed = platform::remove_path_if_present(snapshot); !removed)
      return Failure(io_failure_text(removed.error()));
  }
  if (auto made = create_file_exclusive(snapshot); !made) return Failure(io_failure_text(made.error()));
  if (request.database_encrypted) {
    if (auto ok = export_plaintext_snapshot(request.slot, snapshot); !ok) {
      return Failure("could not snapshot the open database: " + to_string(ok.error()));
    }
  } else if (auto ok = vacuum_into_snapshot(request.slot, snapshot); !ok) {
    return Failure(to_string(ok.error()));
  }
  return {};
}

// Moves the finished file onto the target: a rename, or (another volume) a
// copy through a new file beside the target that is renamed over it.
std::expected<void, std::string> place_backup(const fs::path& partial, const fs::path& target, Reporter& reporter) {
  if (platform::durable_rename(partial, target)) return {};
  const fs::path temporary =
      target.parent_path() / fmt::format(".{}.partial-{:08x}", target.filename().string(), random_u32());
  auto copied = durable_copy(partial, target, temporary,
                             [&](uint64_t done, uint64_t total) { reporter.bytes("copy", done, total); });
  if (!copied) return Failure(io_failure_text(copied.error()));
  (void)platform::remove_path_if_present(partial);
  return {};
}

std::expected<void, std::string> write_backup(const BackupRequest& request, const Staging& staging,
                                              Reporter& reporter) {
  reporter.stage("snapshot", 0, 1);
  if (auto made = make_snapshot(request, staging); !made) return made;
  reporter.step("backup-snapshot");
  auto manifest = backup_counts(staging.snapshot());
  if (!manifest) return Failure(to_string(manifest.error()));
  auto database = platform::read_file(staging.snapshot());
  if (!database) return Failure(io_failure_text(database.error()));
  reporter.stage("snapshot", 1, 1);
  reporter.step("backup-counted");
  reporter.stage("encrypt", 0, database->size());
  auto file = encode_backup(*manifest, *database, request.passphrase, {},
                            [&](uint64_t done, uint64_t total) { reporter.bytes("encrypt", done, total); });
  platform::secure_zero(database->data(), database->size());
  if (!file) return Failure(file.error());
  reporter.step("backup-sealed");
  reporter.stage("write", 0, file->size());
  ::unlink(staging.partial().c_str());
  if (auto written = platform::write_new_private_file(staging.partial(), *file); !written) {
    return Failure(io_failure_text(written.error()));
  }
  if (auto synced = platform::sync_file(staging.partial()); !synced) return Failure(io_failure_text(synced.error()));
  reporter.step("backup-partial");
  if (auto parent = platform::create_private_directories(request.target.parent_path()); !parent) {
    return Failure(io_failure_text(parent.error()));
  }
  reporter.stage("move", 0, file->size());
  auto placed = place_backup(staging.partial(), request.target, reporter);
  if (placed) reporter.stage("move", file->size(), file->size());
  return placed;
}

void clean_up(const Staging& staging) {
  (void)platform::remove_path_if_present(staging.snapshot());
  (void)platform::remove_path_if_present(staging.partial());
  if (staging.owned) remove_plaintext_tree(staging.dir);
}

std::expected<Staging, std::string> prepare_staging(const BackupRequest& request, const ProductionGuard& guard) {
  auto staging = choose_staging(request.caches_dir, guard);
  if (!staging) return staging;
  if (auto ok = guard.refuse_production_profile_path(request.target); !ok) return Failure(ok.error());
  if (auto ok = guard.refuse_production_profile_path(staging->dir); !ok) return Failure(ok.error());
  if (staging->owned) {
    if (auto made = create_directory_exclusive(staging->dir); !made) {
      return Failure("the backup staging directory already exists and was not reused: " +
                     io_failure_text(made.error()));
    }
  } else if (auto made = platform::create_private_directories(staging->dir); !made) {
    return Failure(io_failure_text(made.error()));
  }
  return staging;
}

}  // namespace

ProductionGuard ProductionGuard::from_process() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return {platform::user_data_root(), temp};
}

std::expected<bool, std::string> ProductionGuard::is_inside_production_profile(const fs::path& path) const {
  auto production = profile::resolve_data_directory(profile::kAppIdentifier, os_data_root);
  if (!production) return Failure("the production profile could not be resolved, so the backup was refused");
  return platform::is_strictly_inside(path, *production) || profile::is_same_location(path, *production);
}

std::expected<void, std::string> ProductionGuard::refuse_production_profile_path(const fs::path& path) const {
  auto inside = is_inside_production_profile(path);
  if (!inside) return Failure(inside.error());
  if (*inside) return Failure("refusing to read or write a backup inside the production profile");
  return {};
}

fs::path fresh_staging_path(const fs::path& parent, std::string_view prefix) {
  return parent / fmt::format("{}-{}-{:08x}", prefix, std::max<int64_t>(now_unix_ms(), 0), random_u32());
}

Result<std::string> create_local_backup(const BackupRequest& request, const ProductionGuard& guard,
                                        Reporter& reporter) {
  if (is_blank_passphrase(request.passphrase)) return fail(coded_error(codes::kPasswordRequired, "password required"));
  auto staging = prepare_staging(request, guard);
  if (!staging) return fail(backup_error(staging.error()));
  reporter.step("backup-staging");
  auto written = write_backup(request, *staging, reporter);
  clean_up(*staging);
  if (!written) return fail(backup_error(written.error()));
  reporter.step("backup-done");
  const std::string millis = std::to_string(now_unix_ms());
  (void)db::store_setting(request.slot, "lastBackupAt", millis);
  return millis;
}

}  // namespace zedevared_uzo::privacy
