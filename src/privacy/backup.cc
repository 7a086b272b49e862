#include "privacy/backup.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "core/clock.h"
#include "core/error_codes.h"
#include "db/key_file.h"
#include "db/settings.h"
#include "platform/data_dir.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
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

// The manifest's counts. The export reads them in its own read transaction,
// which holds the same rows the snapshot gets: counting there, not on the
// snapshot, keeps the plaintext file closed (opening it as an ordinary
// database would switch its journal and sync every page to disk).
Result<Manifest> backup_counts(db::Connection& c) {
  Manifest m;
  m.schema_version = static_cast<uint32_t>(RZ_TRY(c.query_int64("PRAGMA user_version")));
  m.conversations = RZ_TRY(c.query_int64("SELECT count(*) FROM conversations"));
  m.messages = RZ_TRY(c.query_int64("SELECT count(*) FROM messages"));
  m.documents = RZ_TRY(c.query_int64("SELECT count(*) FROM documents"));
  m.chunks = RZ_TRY(c.query_int64("SELECT count(*) FROM chunks"));
  m.created_unix_ms = static_cast<uint64_t>(now_unix_ms());
  return m;
}

// A connection of the snapshot's own to the live database. The database is
// in WAL mode, so a read transaction there sees one state of it while the
// window's commands go on through the slot. The slot is taken only to refuse
// during a restore. Closing this connection never checkpoints or removes the
// log: a restore may have moved the files under it meanwhile, and the names
// then belong to another database.
Result<db::Connection> open_snapshot_source(const BackupRequest& request) {
  RZ_CHECK(db::with_database(request.slot, [](db::Connection&) -> Status { return {}; }));
  Result<db::Connection> opened = [&]() -> Result<db::Connection> {
    if (!request.database_encrypted) return db::open_plaintext_database(request.database_path);
    auto key = db::read_database_key(request.key_file, true, request.wrapping_dir);
    if (!key) return fail(coded_error(codes::kDatabaseKey, key.error()));
    return db::open_encrypted_database(request.database_path, *key);
  }();
  if (opened) opened->set_checkpoint_on_close(false);
  return opened;
}

// VACUUM INTO the snapshot (path bound, never spliced), which reads one
// state of the database in a transaction of its own. It cannot run inside
// an open transaction, so the counts are read from the finished snapshot,
// through a read-only connection that treats it as immutable (nothing of it
// is written or journalled).
Result<Manifest> vacuum_into_snapshot(db::Connection& c, const fs::path& snapshot) {
  {
    db::Statement vacuum = RZ_TRY(c.prepare("VACUUM INTO ?1"));
    RZ_CHECK(vacuum.bind_text(1, snapshot.string()));
    RZ_CHECK(vacuum.run());
  }
  db::Connection copy = RZ_TRY(db::open_immutable(snapshot));
  return backup_counts(copy);
}

// The encrypted database exported into a plaintext file through an attached
// database with an empty key: the counts and the export in one read
// transaction; the attachment is always dropped again.
Result<Manifest> export_plaintext_snapshot(db::Connection& c, const fs::path& snapshot) {
  {
    db::Statement attach = RZ_TRY(c.prepare("ATTACH DATABASE ?1 AS plaintext KEY ''"));
    RZ_CHECK(attach.bind_text(1, snapshot.string()));
    RZ_CHECK(attach.run());
  }
  // The snapshot is scratch: read back at once and removed, and start-up
  // removes one that a crash left. Journalling and syncing it would only
  // write every page more often.
  Result<Manifest> manifest = [&]() -> Result<Manifest> {
    RZ_CHECK(c.execute_batch("PRAGMA plaintext.journal_mode = OFF; PRAGMA plaintext.synchronous = OFF; BEGIN;"));
    Manifest counted = RZ_TRY(backup_counts(c));
    RZ_CHECK(c.execute_batch("SELECT sqlcipher_export('plaintext'); PRAGMA plaintext.user_version = " +
                             std::to_string(counted.schema_version) + "; COMMIT;"));
    return counted;
  }();
  if (c.in_transaction()) (void)c.execute_batch("ROLLBACK;");
  Status detached = c.execute_batch("DETACH DATABASE plaintext;");
  if (manifest) RZ_CHECK(detached);
  return manifest;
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

std::expected<Manifest, std::string> make_snapshot(const BackupRequest& request, const Staging& staging) {
  const fs::path snapshot = staging.snapshot();
  if (request.database_encrypted) {
    if (auto removed = platform::remove_path_if_present(snapshot); !removed)
      return Failure(io_failure_text(removed.error()));
  }
  if (auto made = create_file_exclusive(snapshot); !made) return Failure(io_failure_text(made.error()));
  auto source = open_snapshot_source(request);
  if (request.database_encrypted) {
    auto manifest = source ? export_plaintext_snapshot(*source, snapshot) : Result<Manifest>(fail(source.error()));
    if (!manifest) return Failure("could not snapshot the open database: " + to_string(manifest.error()));
    return *manifest;
  }
  auto manifest = source ? vacuum_into_snapshot(*source, snapshot) : Result<Manifest>(fail(source.error()));
  if (!manifest) return Failure(to_string(manifest.error()));
  return *manifest;
}

// What may stand at the backup's target: nothing, or a regular file that is
// none of the profile's own files (by device and inode, so no other name for
// one of them passes). Anything else is left as it is.
std::expected<void, std::string> check_target(const fs::path& target, const fs::path& profile_root) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing there; a missing parent is made later
    return Failure(to_string(AppError::io("inspect " + target.string(), errno)));
  }
  const char* kind = S_ISLNK(st.st_mode)                          ? "a symbolic link"
                     : S_ISDIR(st.st_mode)                        ? "a folder"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISFIFO(st.st_mode)                       ? "a named pipe"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                  : nullptr;
  if (kind != nullptr || !S_ISREG(st.st_mode)) {
    return Failure(fmt::format("the backup target {} is {}, not a regular file, so it was left untouched",
                               target.string(), kind != nullptr ? kind : "not a regular file"));
  }
  if (!profile_root.empty() && tree_contains_file(profile_root, st.st_dev, st.st_ino)) {
    return Failure(fmt::format("the backup target {} is one of the profile's own files, so it was left untouched",
                               target.string()));
  }
  return {};
}

// Moves the finished file onto the target: a rename, or (another volume) a
// copy through a new file beside the target that is renamed over it. The
// target is judged again just before: the seal takes a while.
std::expected<void, std::string> place_backup(const fs::path& partial, const BackupRequest& request,
                                              Reporter& reporter) {
  const fs::path& target = request.target;
  if (auto ok = check_target(target, request.profile_root); !ok) return ok;
  if (platform::durable_rename(partial, target)) return {};
  const fs::path temporary =
      target.parent_path() / fmt::format(".{}.partial-{:08x}", target.filename().string(), random_u32());
  auto copied = durable_copy(partial, target, temporary,
                             [&](uint64_t done, uint64_t total) { reporter.bytes("copy", done, total); });
  if (!copied) return Failure(io_failure_text(copied.error()));
  (void)platform::remove_path_if_present(partial);
  return {};
}

// Reads the snapshot and writes the sealed file in one pass, a block at a
// time: the snapshot's plaintext never sits whole in memory.
std::expected<uint64_t, std::string> seal_snapshot(const BackupRequest& request, const Staging& staging,
                                                   const Manifest& manifest, Reporter& reporter) {
  const fs::path snapshot = staging.snapshot();
  platform::UniqueFd in(::open(snapshot.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
    return Failure(to_string(AppError::io("open " + snapshot.string(), errno)));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  ::unlink(staging.partial().c_str());
  auto out = platform::FileWriter::create_new(staging.partial());
  if (!out) return Failure(io_failure_text(out.error()));
  uint64_t written = 0;
  reporter.stage("encrypt", 0, size);
  auto sealed = seal_backup_stream(
      manifest, size,
      [&](std::span<char> into) -> std::expected<size_t, std::string> {
        for (;;) {
          const ssize_t n = ::read(in.get(), into.data(), into.size());
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) return Failure(to_string(AppError::io("read " + snapshot.string(), errno)));
        }
      },
      [&](std::string_view bytes) -> std::expected<void, std::string> {
        if (auto ok = out->write(bytes); !ok) return Failure(io_failure_text(ok.error()));
        written += bytes.size();
        return {};
      },
      request.passphrase, {}, [&](uint64_t done, uint64_t total) { reporter.bytes("encrypt", done, total); });
  if (!sealed) return Failure(sealed.error());
  // The plaintext is no longer needed once the sealed stream is written.
  // Unlinked now, before anything below syncs, its pages are dropped from
  // the cache instead of being written: the folder sync after the move
  // would otherwise commit them to the disk first (both slow and a
  // plaintext copy of the database on the disk). Overwriting them with
  // zeros here would write the whole file for nothing. Should the unlink
  // fail, the clean-up at the end wipes and removes the file as before.
  in.reset();
  (void)::unlink(snapshot.c_str());
  reporter.step("backup-sealed");
  reporter.stage("write", 0, written);
  if (auto synced = out->sync(); !synced) return Failure(io_failure_text(synced.error()));
  out->close();
  reporter.stage("write", written, written);
  return written;
}

std::expected<void, std::string> write_backup(const BackupRequest& request, const Staging& staging,
                                              Reporter& reporter) {
  reporter.stage("snapshot", 0, 1);
  auto manifest = make_snapshot(request, staging);
  if (!manifest) return Failure(manifest.error());
  reporter.step("backup-snapshot");
  reporter.stage("snapshot", 1, 1);
  reporter.step("backup-counted");
  auto written = seal_snapshot(request, staging, *manifest, reporter);
  if (!written) return Failure(written.error());
  reporter.step("backup-partial");
  if (auto parent = platform::create_private_directories(request.target.parent_path()); !parent) {
    return Failure(io_failure_text(parent.error()));
  }
  reporter.stage("move", 0, *written);
  auto placed = place_backup(staging.partial(), request, reporter);
  if (placed) reporter.stage("move", *written, *written);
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
  if (auto ok = check_target(request.target, request.profile_root); !ok) return Failure(ok.error());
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
  // A relative target would resolve against whatever folder the program
  // happens to run in; every path the save dialog gives is absolute.
  if (!request.target.is_absolute()) {
    return fail(
        backup_error("the backup target must be an absolute path, so nothing was written: " + request.target.string()));
  }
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
