#include "privacy/restore.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include "core/error_codes.h"
#include "core/log.h"
#include "db/documents.h"
#include "db/key_file.h"
#include "db/privacy_support.h"
#include "db/schema.h"
#include "db/seal.h"
#include "db/settings.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "privacy/backup_errors.h"
#include "privacy/file_tree.h"
#include "profile/profile.h"

namespace zedevared_uzo::privacy {

namespace {

using Failure = std::unexpected<std::string>;
using Outcome = std::expected<void, std::string>;
constexpr std::string_view kLogTarget = "zedevared_uzo::commands::privacy";

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// The schema objects of a database: tables and indexes by (type, name) and
// by their exact definition, triggers and views by their exact SQL. Before
// migration an older schema may still lack columns that migration adds, so
// only names are held against ours; after it every definition must match.
struct SchemaObjects {
  std::set<std::pair<std::string, std::string>> named;
  std::set<std::string> definitions;
  std::set<std::string> code;
  bool operator==(const SchemaObjects&) const = default;
  bool within(const SchemaObjects& allowed) const {
    return std::includes(allowed.named.begin(), allowed.named.end(), named.begin(), named.end()) &&
           std::includes(allowed.code.begin(), allowed.code.end(), code.begin(), code.end());
  }
};

Result<SchemaObjects> read_schema(db::Connection& c) {
  SchemaObjects objects;
  db::Statement stmt = RZ_TRY(c.prepare("SELECT type, name, sql IS NULL, sql FROM sqlite_schema"));
  while (RZ_TRY(stmt.step())) {
    const std::string type(stmt.column_bytes(0));
    const std::string sql = stmt.column_int64(2) != 0 ? "(none)" : "=" + std::string(stmt.column_bytes(3));
    if (type == "trigger" || type == "view") {
      objects.code.insert(type + "\n" + sql);
    } else {
      const std::string name(stmt.column_bytes(1));
      objects.named.emplace(type, name);
      objects.definitions.insert(type + "\n" + name + "\n" + sql);
    }
  }
  return objects;
}

// Our own schema, read from a fresh in-memory database migrated to the
// current version.
const std::optional<SchemaObjects>& reference_schema() {
  static const std::optional<SchemaObjects> reference = []() -> std::optional<SchemaObjects> {
    auto c = db::open_connection(":memory:");
    if (!c || !db::ensure_plaintext_connection(*c) || !db::migrate_database(*c)) return std::nullopt;
    auto objects = read_schema(*c);
    return objects ? std::optional(*objects) : std::nullopt;
  }();
  return reference;
}

Result<db::Connection> open_defensively(const fs::path& path) {
  db::Connection c = RZ_TRY(db::open_connection(path));
  if (sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) {
    return fail(message_error("defensive mode is not available"));
  }
  RZ_CHECK(c.execute_batch("PRAGMA trusted_schema = OFF;"));
  RZ_CHECK(db::ensure_plaintext_connection(c));
  return c;
}

}  // namespace

fs::path moved_aside_path(const fs::path& database) {
  fs::path aside = database;
  return aside.replace_extension("db.before-restore");
}

fs::path sealed_beside_path(const fs::path& database) {
  fs::path sealed = database;
  return sealed.replace_extension("db.restore");
}

fs::path safety_copy_path(const fs::path& database) {
  fs::path copy = database;
  return copy.replace_extension("db.safety-copy");
}

void remove_safety_copy(const fs::path& database) {
  const std::string copy = safety_copy_path(database).string();
  for (const char* suffix : {"", "-wal", "-shm"}) (void)platform::remove_path_if_present(copy + suffix);
}

std::expected<db::Connection, std::string> open_untrusted_plaintext(const fs::path& path) {
  const auto& reference = reference_schema();
  auto kind = db::probe_database_file(path);
  if (!reference || !kind || *kind != db::DatabaseFileKind::kPlaintext) return Failure("corrupt_backup");
  auto c = open_defensively(path);
  if (!c) return Failure("corrupt_backup");
  auto version = c->query_int64("PRAGMA user_version");
  if (!version || *version < 0) return Failure("corrupt_backup");
  if (*version > db::kSchemaVersion) return Failure("unsupported_backup");
  auto before = read_schema(*c);
  if (!before || !before->within(*reference)) return Failure("corrupt_backup");
  if (!db::apply_connection_pragmas(*c) || !db::migrate_database(*c)) return Failure("corrupt_backup");
  auto after = read_schema(*c);
  if (!after || !(*after == *reference)) return Failure("corrupt_backup");
  return std::move(*c);
}

namespace {

// The moves of the live files, undone on every failure from the first on.
struct Swap {
  fs::path database;
  fs::path sealed;
  std::vector<platform::FileMove> moves;

  void remove_sealed() const {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      (void)platform::remove_path_if_present(sealed.string() + suffix);
    }
  }
  // Rolls back and removes the sealed copy: "restore_failed: <text>".
  Failure abort(const std::string& text) const {
    platform::rollback_moves(moves);
    remove_sealed();
    return Failure("restore_failed: " + text);
  }
};

Outcome move_aside(Swap& swap) {
  const std::string live = swap.database.string();
  const std::string aside = moved_aside_path(swap.database).string();
  auto move = [&](const std::string& from, const std::string& to) -> Outcome {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Failure("the existing database could not be moved aside, so it was left in place: " +
                     to_string(AppError::io("rename " + from, errno)));
    }
    swap.moves.push_back({from, to});
    return {};
  };
  if (auto moved = move(live, aside); !moved) return moved;
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!exists_no_follow(live + suffix)) continue;
    if (auto moved = move(live + suffix, aside + suffix); !moved) {
      platform::rollback_moves(swap.moves);
      return moved;
    }
  }
  // The moved names are durable before anything takes the live name.
  (void)platform::sync_directory(swap.database.parent_path());
  return {};
}

// Steps 9 to 15: guards, then the sealed copy with the source's digest
// taken before and after.
Outcome seal_copy(const Swap& swap, const fs::path& plaintext, const db::DatabaseKey& key) {
  if (auto ok = db::refuse_migration_in_production_profile(plaintext); !ok) return swap.abort(ok.error());
  if (auto ok = db::refuse_migration_in_production_profile(swap.sealed); !ok) return swap.abort(ok.error());
  if (profile::is_same_location(plaintext, swap.sealed)) {
    return swap.abort("the plaintext source and encrypted destination must be different files");
  }
  if (exists_no_follow(swap.sealed))
    return swap.abort("the encrypted destination already exists and was not overwritten");
  auto kind = db::probe_database_file(plaintext);
  if (!kind || *kind != db::DatabaseFileKind::kPlaintext) {
    return swap.abort("the database to encrypt is not a plaintext snapshot");
  }
  auto before = db::file_digest_hex(plaintext);
  if (!before) return swap.abort(before.error());
  auto sealed = db::seal_plaintext_database(plaintext, swap.sealed, key);
  if (!sealed) swap.remove_sealed();
  auto after = db::file_digest_hex(plaintext);
  if (!after) return swap.abort(after.error());
  if (*before != *after) return swap.abort("the plaintext source changed while it was being encrypted");
  if (!sealed) return swap.abort(sealed.error());
  return {};
}

// Step 17: the sealed copy onto the live path, by rename or (another volume,
// or the test switch) by a copy through a new file beside it.
Outcome put_in_place(const Swap& swap, Reporter& reporter, bool force_copy) {
  if (!force_copy && platform::durable_rename(swap.sealed, swap.database)) return {};
  fs::path temporary = sealed_beside_path(swap.database);
  if (profile::is_same_location(temporary, swap.sealed)) temporary += ".partial";
  (void)platform::remove_path_if_present(temporary);
  auto copied = durable_copy(swap.sealed, swap.database, temporary,
                             [&](uint64_t done, uint64_t total) { reporter.bytes("copy", done, total); });
  if (!copied) {
    platform::rollback_moves(swap.moves);
    (void)platform::remove_path_if_present(swap.sealed);
    return Failure("restore_failed: " + io_failure_text(copied.error()));
  }
  (void)platform::remove_path_if_present(swap.sealed);
  return {};
}

// The final check of a swap: the database in place opens with the key.
bool opens_with_key(const fs::path& database, const db::DatabaseKey& key) {
  return db::open_encrypted_database(database, key).has_value();
}

Outcome check_in_place(const Swap& swap, const db::DatabaseKey& key) {
  if (opens_with_key(swap.database, key)) return {};
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((swap.database.string() + suffix).c_str());
  platform::rollback_moves(swap.moves);
  return Failure("restore_failed: the restored database did not reopen");
}

// After the final check: the previous safety copy is zeroed and removed, and
// the moved-aside files take its names. A rename that fails leaves that file
// under its moved-aside name.
void keep_as_safety_copy(const fs::path& database, const std::vector<platform::FileMove>& moves) {
  remove_safety_copy(database);
  const std::string aside = moved_aside_path(database).string();
  const std::string copy = safety_copy_path(database).string();
  for (const platform::FileMove& move : moves) {
    const std::string suffix = move.aside.string().substr(aside.size());
    (void)::rename(move.aside.c_str(), (copy + suffix).c_str());
  }
  (void)platform::sync_directory(database.parent_path());
}

// The plaintext copy, decrypted into the private staging folder by the
// staging step and authenticated there, judged before anything else looks
// at it: its schema, its pages, and every record read as the commands read
// it (SQLite keeps a value of any storage class in any column, and a row
// that does not map would fail every later list of its table).
std::expected<db::Connection, std::string> judge_plaintext_copy(const fs::path& plaintext, Reporter& reporter) {
  auto connection = open_untrusted_plaintext(plaintext);
  if (!connection) return connection;
  auto check = connection->query_optional_text("PRAGMA integrity_check");
  if (!check || !*check || **check != "ok") return Failure("corrupt_backup");
  if (!db::read_every_record(*connection)) return Failure("corrupt_backup");
  // A document that was being indexed when the backup was taken is settled
  // as a start settles it: marked interrupted, its chunks dropped.
  if (!db::mark_interrupted_documents(*connection)) return Failure("corrupt_backup");
  // Documents whose deletion had answered but not yet ended when the backup
  // was taken are removed now, while no command uses the copy.
  if (!db::remove_marked_documents(*connection)) return Failure("corrupt_backup");
  reporter.step("restore-checked");
  return connection;
}

}  // namespace

std::expected<void, std::string> apply_restore(const fs::path& plaintext_copy, uint64_t database_size,
                                               const fs::path& database, const db::DatabaseKey& key,
                                               const ProductionGuard& guard, Reporter& reporter,
                                               const SwapOptions& options) {
  auto judged = judge_plaintext_copy(plaintext_copy, reporter);
  if (!judged) return Failure(judged.error());
  const bool live = exists_following_links(database);
  if (live && exists_no_follow(moved_aside_path(database))) return Failure("restore_recovery_present");
  auto inside = guard.is_inside_production_profile(database);
  if (!inside) return Failure(inside.error());
  Swap swap{database, *inside ? plaintext_copy.parent_path() / "restored.sealed.db" : sealed_beside_path(database), {}};
  (void)platform::remove_path_if_present(swap.sealed);
  if (live) {
    if (auto moved = move_aside(swap); !moved) return moved;
  }
  reporter.step("restore-moved-aside");
  reporter.stage("seal", 0, database_size);
  if (auto sealed = seal_copy(swap, plaintext_copy, key); !sealed) return sealed;
  reporter.stage("seal", database_size, database_size);
  reporter.step("restore-sealed");
  if (auto opened = db::open_encrypted_database(swap.sealed, key)) {
    (void)opened->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  if (auto placed = put_in_place(swap, reporter, options.force_copy); !placed) return placed;
  reporter.step("restore-swapped");
  if (auto checked = check_in_place(swap, key); !checked) return checked;
  keep_as_safety_copy(swap.database, swap.moves);
  return {};
}

bool keep_aside_after_finished_swap(const fs::path& database, const db::DatabaseKey& key) {
  const std::string aside = moved_aside_path(database).string();
  if (!platform::is_plain_file(aside) || !exists_following_links(database)) return false;
  if (!opens_with_key(database, key)) return false;
  std::vector<platform::FileMove> moves;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (platform::is_plain_file(aside + suffix)) moves.push_back({database.string() + suffix, aside + suffix});
  }
  keep_as_safety_copy(database, moves);
  return true;
}

namespace {

Status refuse_early(const RestoreRequest& request) {
  if (is_blank_passphrase(request.passphrase)) return fail(coded_error(codes::kPasswordRequired, "password required"));
  if (!request.confirm_replace) {
    return fail(coded_error(codes::kExistingData, "existing conversations were left in place"));
  }
  if (request.is_busy && request.is_busy()) {
    return fail(coded_error(codes::kRestoreBusy, "a reply or file index is still running"));
  }
  return {};
}

// The whole file is authenticated in a streamed pass that keeps no
// plaintext but the database's first bytes.
Status trial_read(const RestoreRequest& request) {
  auto trial = unseal_backup_file(fs::path(std::string(request.backup_path)), request.passphrase);
  if (!trial) return fail(backup_error(trial.error()));
  static constexpr std::string_view kSqliteHeader("SQLite format 3\0", 16);
  if (!trial->database_head.starts_with(kSqliteHeader)) return fail(backup_error("corrupt_backup"));
  return {};
}

// Step 5: the profile's key, read or (none yet) made and stored.
Result<db::DatabaseKey> obtain_key(const RestoreRequest& request, bool& created) {
  created = false;
  if (request.database_encrypted || exists_following_links(request.key_file)) {
    auto key = db::read_database_key(request.key_file, true, request.wrapping_dir);
    if (!key) return fail(coded_error(codes::kDatabaseKey, key.error()));
    return std::move(*key);
  }
  db::DatabaseKey key = db::generate_database_key();
  if (auto made = platform::create_private_directories(request.key_file.parent_path()); !made) {
    return fail(coded_error(codes::kDatabaseKey, to_string(made.error())));
  }
  if (auto stored = db::store_database_key(request.key_file, key, request.wrapping_dir); !stored) {
    return fail(coded_error(codes::kDatabaseKey, stored.error()));
  }
  created = true;
  return key;
}

Result<fs::path> staging_path(const RestoreRequest& request, const ProductionGuard& guard) {
  auto caches_inside = guard.is_inside_production_profile(request.caches_dir);
  if (!caches_inside) return fail(backup_error(caches_inside.error()));
  const fs::path dir = fresh_staging_path(*caches_inside ? guard.temp_dir : request.caches_dir, "sorvi-restore");
  auto inside = guard.is_inside_production_profile(dir);
  if (!inside) return fail(backup_error(inside.error()));
  if (*inside) return fail(backup_error("refusing to write a backup snapshot inside the production profile"));
  return dir;
}

}  // namespace

namespace {

// The second read: the file judged again in full while its database bytes
// are decrypted into a new 0600 file in the private staging folder, a block
// at a time. Nothing opens that file before the tag at the end has been
// checked; a failure leaves it for the staging folder's removal, which zeroes
// it. Answers the database's size.
std::expected<uint64_t, std::string> decrypt_into(const RestoreRequest& request, const fs::path& plaintext,
                                                  Reporter& reporter) {
  auto out = platform::FileWriter::create_new(plaintext);
  if (!out) return Failure(io_failure_text(out.error()));
  std::error_code ec;
  const uint64_t total = fs::file_size(fs::path(std::string(request.backup_path)), ec);
  uint64_t done = 0;
  reporter.stage("write", 0, total);
  auto read = unseal_backup_file(fs::path(std::string(request.backup_path)), request.passphrase,
                                 [&](std::string_view bytes) -> std::expected<void, std::string> {
                                   if (auto ok = out->write(bytes); !ok) return Failure(io_failure_text(ok.error()));
                                   done += bytes.size();
                                   reporter.bytes("write", done, total);
                                   return {};
                                 });
  out->close();
  if (!read) return Failure(read.error());
  reporter.stage("write", total, total);
  reporter.step("restore-plaintext-written");
  return read->database_size;
}

}  // namespace

std::expected<void, std::string> stage_restore(const RestoreRequest& request, const fs::path& staging,
                                               const db::DatabaseKey& key, const ProductionGuard& guard,
                                               Reporter& reporter) {
  if (auto ok = guard.refuse_production_profile_path(staging); !ok) return ok;
  const fs::path& database = request.database_path;
  if (profile::is_same_location(staging, database) ||
      (platform::is_strictly_inside(database, staging) && exists_no_follow(database))) {
    return Failure("the restore staging directory must be separate from the destination");
  }
  if (exists_no_follow(staging)) return Failure("the restore staging directory already exists and was not reused");
  if (auto made = platform::create_private_directories(staging.parent_path()); !made)
    return Failure(io_failure_text(made.error()));
  if (auto made = create_directory_exclusive(staging); !made) {
    return Failure("the restore staging directory already exists and was not reused: " + io_failure_text(made.error()));
  }
  reporter.step("restore-staged");
  const fs::path plaintext = staging / "rizuzavov.db";
  auto written = decrypt_into(request, plaintext, reporter);
  std::expected<void, std::string> applied;
  if (written) {
    applied = apply_restore(plaintext, *written, database, key, guard, reporter, {request.force_copy_swap});
  } else {
    applied = Failure(written.error());
  }
  remove_plaintext_tree(staging);
  return applied;
}

namespace {

constexpr std::string_view kLastBackupAt = "lastBackupAt";

Result<std::optional<std::string>> read_last_backup(db::DatabaseSlot& slot) {
  return db::with_database(slot, [](db::Connection& c) { return db::get_setting(c, kLastBackupAt); });
}

std::optional<int64_t> parse_millis(const std::optional<std::string>& text) {
  int64_t value = 0;
  if (!text) return std::nullopt;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The restored database carries the lastBackupAt of its own past, which is
// older than the backup it came from: the later of that and the value of the
// database it replaced is kept. Failures keep the restored value.
void keep_later_last_backup(db::DatabaseSlot& slot, const std::optional<std::string>& replaced) {
  const auto before = parse_millis(replaced);
  if (!before) return;
  auto restored = read_last_backup(slot);
  if (!restored) return;
  const auto after = parse_millis(*restored);
  if (after && *after >= *before) return;
  (void)db::store_setting(slot, kLastBackupAt, *replaced);
}

// Steps 9 to 12: after the staging step, the database that is then in place
// is reopened.
Status finish(const RestoreRequest& request, const std::expected<void, std::string>& staged, bool was_encrypted,
              bool created_key, const db::DatabaseKey& key, const std::optional<std::string>& last_backup) {
  if (!staged) {
    log::get(kLogTarget)->warn("restore stopped: {}", backup_error_code(staged.error()));
    if (created_key) ::unlink(request.key_file.c_str());
    auto reopened = db::reopen_database(request.slot, request.database_path, was_encrypted ? &key : nullptr);
    if (!reopened) {
      return fail(coded_error(codes::kDatabaseKey, "the previous database was kept on disk but did not reopen: " +
                                                       to_string(reopened.error())));
    }
    return fail(backup_error(staged.error()));
  }
  auto reopened = db::reopen_database(request.slot, request.database_path, &key);
  if (!reopened) {
    return fail(
        coded_error(codes::kDatabaseKey, "the restored database did not reopen: " + to_string(reopened.error())));
  }
  request.database_encrypted = true;
  keep_later_last_backup(request.slot, last_backup);
  if (request.after_restore) request.after_restore();
  return {};
}

}  // namespace

Status restore_backup(const RestoreRequest& request, const ProductionGuard& guard, Reporter& reporter) {
  RZ_CHECK(refuse_early(request));
  reporter.stage("verify", 0, 1);
  RZ_CHECK(trial_read(request));
  reporter.stage("verify", 1, 1);
  const bool was_encrypted = request.database_encrypted;
  const std::optional<std::string> last_backup = read_last_backup(request.slot).value_or(std::nullopt);
  bool created_key = false;
  db::DatabaseKey key = RZ_TRY(obtain_key(request, created_key));
  // A key file this restore made goes again with every failure before the
  // restored database is in place.
  auto drop_created_key = [&](AppError error) -> Status {
    if (created_key) ::unlink(request.key_file.c_str());
    key.wipe();
    return fail(std::move(error));
  };
  auto staging = staging_path(request, guard);
  if (!staging) return drop_created_key(std::move(staging.error()));
  if (auto closed = db::close_live_database(request.slot); !closed) return drop_created_key(std::move(closed.error()));
  reporter.step("restore-detached");
  // The staging folder is removed inside the staging step, and only when
  // that step created it: a folder found at its name is never touched.
  auto staged = stage_restore(request, *staging, key, guard, reporter);
  Status finished = finish(request, staged, was_encrypted, created_key, key, last_backup);
  key.wipe();
  if (finished) reporter.step("restore-done");
  return finished;
}

}  // namespace zedevared_uzo::privacy
