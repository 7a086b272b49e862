#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "core/result.h"
#include "db/connection.h"
#include "db/database_key.h"

namespace zedevared_uzo::db {

namespace fs = std::filesystem;

inline constexpr std::string_view kDatabaseFileName = "rizuzavov.db";

// What lies at a database path.
enum class DatabaseFileKind {
  kMissing,    // no file, or an empty one
  kPlaintext,  // starts with the plain SQLite header "SQLite format 3\0"
  kOther,      // anything else: an encrypted database, or a non-empty file under 16 bytes
};

// Classifies the file at `path` from its first 16 bytes. A file that exists
// but cannot be opened or read is an Io error, never kMissing, so that no
// caller mistakes a passing failure for a new database.
Result<DatabaseFileKind> probe_database_file(const fs::path& path);

// Registers vec_distance_cosine for every connection opened afterwards.
// Once per process; safe from several threads.
void register_vector_extension();

// Opens (creating when absent) with read-write, create, URI and no-mutex
// flags and extended result codes; busy timeout 5000 ms. The codec's own
// logging to standard error is turned off. ":memory:" opens an in-memory
// database. A path that is not valid UTF-8 or holds a NUL fails.
Result<Connection> open_connection(const fs::path& path);

// Opens a file read-only as immutable: no locks, no -wal or -shm access,
// nothing written. Only for a file that nothing changes while it is open.
Result<Connection> open_immutable(const fs::path& path);

// Keys the connection with the raw 32-byte key (no passphrase derivation,
// the codec's defaults otherwise), then checks that the codec is active
// (database_encryption otherwise). The key text is zeroed after use.
Status apply_database_key(Connection& connection, const DatabaseKey& key);

// Confirms that the connection runs without encryption: no key was applied,
// so no codec is attached to its main database.
Status ensure_plaintext_connection(Connection& connection);

// database_key, "the database could not be unlocked and was left unchanged (<text>)".
AppError database_key_error(const AppError& error);

// Journal, synchronous, foreign-key and busy-timeout settings of every
// connection, run after keying or plaintext preparation.
Status apply_connection_pragmas(Connection& connection);

// Opens, keys, checks and migrates the encrypted database at `path`; a new
// database is created when there is none. Refuses a plain SQLite file
// (database_plaintext); a wrong key is database_key. When the attempt fails
// on a file that was absent or empty at the probe, that file is deleted;
// an existing file is never changed by a failed open.
Result<Connection> open_encrypted_database(const fs::path& path, const DatabaseKey& key);

// Opens and migrates a plain SQLite database (created when absent). Refuses
// a file that is not plain SQLite (database_key).
Result<Connection> open_plaintext_database(const fs::path& path);

// The one database connection of the process, its mutex, and the restoring
// flag. Reach the connection only through with_database.
class DatabaseSlot {
 public:
  explicit DatabaseSlot(Connection connection) : connection_(std::move(connection)) {}
  DatabaseSlot(const DatabaseSlot&) = delete;
  DatabaseSlot& operator=(const DatabaseSlot&) = delete;

  // Without the lock: a hint only.
  bool is_restoring() const { return restoring_.load(); }

 private:
  // Marks the slot poisoned when an exception leaves the hold.
  class PoisonOnThrow {
   public:
    explicit PoisonOnThrow(DatabaseSlot& slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnThrow() {
      if (std::uncaught_exceptions() > exceptions_) slot_.poisoned_ = true;
    }

   private:
    DatabaseSlot& slot_;
    int exceptions_;
  };

  template <class F>
  friend auto with_database(DatabaseSlot& slot, F&& operation) -> std::invoke_result_t<F&, Connection&>;
  friend void yield_to_waiting_holders(DatabaseSlot& slot);
  friend Status close_live_database(DatabaseSlot& slot);
  friend Status reopen_database(DatabaseSlot& slot, const fs::path& path, const DatabaseKey* key);

  std::mutex mutex_;
  bool poisoned_ = false;               // guarded by mutex_; never cleared
  Connection connection_;               // guarded by mutex_
  std::atomic<bool> restoring_{false};  // written and read with mutex_ held
  std::atomic<int> waiting_{0};         // callers of with_database not yet holding the lock
};

inline constexpr std::string_view kDatabaseLockPoisoned = "database lock poisoned";
AppError database_busy_error();  // database_busy, "the database is being restored"

// Runs `operation(Connection&)` with the slot's mutex held and returns its
// result (a Result<T> or Status). Fails with "database lock poisoned" once
// an operation has ended by an exception, and with database_busy while a
// restore has the database closed. Blocks while another user holds it.
template <class F>
auto with_database(DatabaseSlot& slot, F&& operation) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  slot.waiting_.fetch_add(1);
  std::lock_guard lock(slot.mutex_);
  slot.waiting_.fetch_sub(1);
  if (slot.poisoned_) return R(fail(message_error(kDatabaseLockPoisoned)));
  if (slot.restoring_.load()) return R(fail(database_busy_error()));
  DatabaseSlot::PoisonOnThrow guard(slot);
  return operation(slot.connection_);
}

// For a writer that takes the slot again and again in quick succession (a
// large document stored in batches): waits, between two of its holds, until
// the callers already waiting for the lock have taken it, or up to 50 ms.
// The mutex is not fair, so without this the writer could take it back
// before a waiting command wakes. Thread-safe; never holds the lock.
void yield_to_waiting_holders(DatabaseSlot& slot);

// Copies what the write-ahead log holds into the database file without
// waiting for other readers or writers (a passive checkpoint), under the
// caller's hold: its cost grows with what the log holds, so a writer that
// commits with the automatic checkpoint off runs it every few megabytes.
// When it copied the whole log, the next commit starts the log again.
Status checkpoint_log(Connection& connection);

// The connection's write-ahead log file; empty for an in-memory database.
fs::path log_file_path(Connection& connection);

// Writes the data of the log file at `path` to the disk through a
// descriptor of its own, without the database lock: the commit or
// checkpoint that syncs the log next, under the lock, then finds little
// left to write. Changes nothing in the file; a missing file is no error.
void sync_log_file(const fs::path& path);

// First step of a restore: sets the restoring flag, checkpoints the log into
// the database file, and swaps the live connection for an in-memory
// placeholder so the files can be replaced. When no placeholder can be
// opened the live connection stays and the flag is cleared again; after a
// successful detach only reopen_database clears it.
Status close_live_database(DatabaseSlot& slot);

// Last step of a restore: opens `path` (keyed when `key` is given, else
// plaintext), checks it is readable, sets the pragmas, migrates, puts it in
// the slot and clears the restoring flag. On failure the slot keeps its
// placeholder and the flag stays set. Neither probes nor deletes files.
Status reopen_database(DatabaseSlot& slot, const fs::path& path, const DatabaseKey* key);

}  // namespace zedevared_uzo::db
