#include "db/database.h"

#include "core/error_codes.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/text.h"
#include "db/privacy_support.h"
#include "db/schema.h"
#include "db/vector.h"

namespace zedevared_uzo::db {

namespace {

constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int kBusyTimeoutMs = 5000;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

AppError probe_error(const char* what, const fs::path& path, int error_number) {
  return AppError::io(std::string(what) + " " + path.string(), error_number);
}

// Deletes what a failed first open created; an existing file is left alone.
void remove_created_file(const fs::path& path, bool was_missing) {
  if (!was_missing) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

// "file:" URI of a path, for open flags that take URIs.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0f];
    }
  }
  return uri;
}

// Tries the key on an existing file through a read-only connection that
// treats the file as immutable: no locks, no -wal or -shm access, nothing
// written. A wrong key fails here (database_key) before any connection
// that could touch the log files is made.
Status check_key_without_writing(const fs::path& path, const DatabaseKey& key) {
  Connection probe = RZ_TRY(open_immutable(path));
  RZ_CHECK(apply_database_key(probe, key));
  // Reads page 1, which the codec must decrypt and authenticate, and the
  // schema. A wrong key fails on page 1 ("file is not a database"). A schema
  // that the file alone does not complete proves the key all the same: a
  // program stopped while it copied the log into the file leaves pages that
  // only the log holds, which this connection does not read and the real
  // open does.
  if (auto read = probe.query_int64("PRAGMA schema_version"); !read) {
    const auto* db = read.error().as<AppError::Db>();
    if (db != nullptr && (db->code & 0xff) == SQLITE_CORRUPT) return {};
    return fail(database_key_error(read.error()));
  }
  return {};
}

}  // namespace

AppError database_busy_error() { return coded_error(codes::kDatabaseBusy, "the database is being restored"); }

Result<DatabaseFileKind> probe_database_file(const fs::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // Only a file that is not there is a new database; any other failure
    // (too many open files, permissions, I/O) stops the caller.
    if (errno == ENOENT || errno == ENOTDIR) return DatabaseFileKind::kMissing;
    return fail(probe_error("open", path, errno));
  }
  char header[16];
  size_t got = 0;
  while (got < sizeof header) {
    const size_t n = std::fread(header + got, 1, sizeof header - got, file.get());
    if (n == 0) {
      if (std::ferror(file.get())) return fail(probe_error("read", path, errno != 0 ? errno : EIO));
      break;
    }
    got += n;
  }
  if (got == 0) return DatabaseFileKind::kMissing;
  if (got == sizeof header && std::memcmp(header, kPlainHeader, sizeof header) == 0) {
    return DatabaseFileKind::kPlaintext;
  }
  return DatabaseFileKind::kOther;
}

void register_vector_extension() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The result is ignored: the function then simply is not there, and the
    // statements that use it fail on their own.
    (void)sqlite3_auto_extension(reinterpret_cast<void (*)()>(&vector_extension_init));
  });
}

Result<Connection> open_connection(const fs::path& path) {
  const std::string text = path.string();
  if (!is_valid_utf8(text) || text.find('\0') != std::string::npos) {
    return fail(AppError::db(SQLITE_CANTOPEN, "the database path is not valid Unicode: " + utf8_lossy(text)));
  }
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  Connection connection = RZ_TRY(Connection::open(text, kFlags));
  sqlite3_extended_result_codes(connection.handle(), 1);
  sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs);
  // The codec writes its own error lines (a wrong key, for one) to standard
  // error; our callers report those failures themselves.
  RZ_CHECK(connection.execute_batch("PRAGMA cipher_log_source = NONE;"));
  return connection;
}

Result<Connection> open_immutable(const fs::path& path) {
  constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  Connection connection = RZ_TRY(Connection::open(file_uri(path.string()) + "?immutable=1", kFlags));
  RZ_CHECK(connection.execute_batch("PRAGMA cipher_log_source = NONE;"));
  return connection;
}

Status apply_database_key(Connection& connection, const DatabaseKey& key) {
  {
    // The raw key literal goes to the codec through its C entry point (what
    // the key pragma calls), so the text never passes the SQL parser or a
    // prepared statement; the only copy is ours, and it is zeroed here.
    SecretText literal = hex_encode(key);
    const int rc = sqlite3_key_v2(connection.handle(), "main", literal.data(), static_cast<int>(literal.size()));
    if (rc != SQLITE_OK) return fail(database_error(connection.handle(), rc));
  }
  auto version = connection.query_optional_text("PRAGMA cipher_version");
  if (!version || !*version || (*version)->empty()) {
    return fail(coded_error(codes::kDatabaseEncryption, "SQLCipher is not active, so the database was not opened"));
  }
  return {};
}

Status ensure_plaintext_connection(Connection& connection) {
  // The codec answers its provider only for a database it is attached to.
  auto provider = RZ_TRY(connection.query_optional_text("PRAGMA cipher_provider"));
  if (provider) {
    return fail(AppError::db(SQLITE_MISUSE, "the connection is encrypted where a plaintext one was required"));
  }
  return {};
}

AppError database_key_error(const AppError& error) {
  const auto* db = error.as<AppError::Db>();
  const std::string text = db != nullptr ? db->message : to_string(error);
  return coded_error(codes::kDatabaseKey, "the database could not be unlocked and was left unchanged (" + text + ")");
}

Status apply_connection_pragmas(Connection& connection) {
  return connection.execute_batch(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
}

Result<Connection> open_encrypted_database(const fs::path& path, const DatabaseKey& key) {
  const DatabaseFileKind kind = RZ_TRY(probe_database_file(path));
  if (kind == DatabaseFileKind::kPlaintext) {
    return fail(coded_error(codes::kDatabasePlaintext, "this database is not encrypted and was left unchanged"));
  }
  const bool was_missing = kind == DatabaseFileKind::kMissing;
  register_vector_extension();
  if (!was_missing) RZ_CHECK(check_key_without_writing(path, key));
  Connection connection = RZ_TRY(open_connection(path));
  // Until the key has proved right, closing must not merge a log it found
  // beside the file: a wrong key leaves the database, -wal and -shm as they
  // were.
  connection.set_checkpoint_on_close(false);
  auto give_up = [&](AppError error) -> Result<Connection> {
    connection.close();
    remove_created_file(path, was_missing);
    return fail(std::move(error));
  };
  if (auto keyed = apply_database_key(connection, key); !keyed) return give_up(keyed.error());
  if (auto count = connection.query_int64("SELECT count(*) FROM sqlite_master"); !count) {
    return give_up(database_key_error(count.error()));
  }
  connection.set_checkpoint_on_close(true);
  if (auto pragmas = apply_connection_pragmas(connection); !pragmas) return give_up(pragmas.error());
  if (auto migrated = migrate_database(connection); !migrated) return give_up(migrated.error());
  return connection;
}

Result<Connection> open_plaintext_database(const fs::path& path) {
  const DatabaseFileKind kind = RZ_TRY(probe_database_file(path));
  if (kind == DatabaseFileKind::kOther) {
    return fail(coded_error(codes::kDatabaseKey, "this database is encrypted and was not opened without its key"));
  }
  register_vector_extension();
  Connection connection = RZ_TRY(open_connection(path));
  RZ_CHECK(ensure_plaintext_connection(connection));
  RZ_CHECK(apply_connection_pragmas(connection));
  RZ_CHECK(migrate_database(connection));
  return connection;
}

Status close_live_database(DatabaseSlot& slot) {
  std::lock_guard lock(slot.mutex_);
  if (slot.poisoned_) return fail(message_error(kDatabaseLockPoisoned));
  slot.restoring_.exchange(true);
  // Copies the log into the database file and empties it, so the file alone
  // is the whole database. A failure leaves the log, which SQLite still reads.
  (void)slot.connection_.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
  // Without a placeholder nothing was closed: the live database stays in
  // use, so the flag must not keep every user out.
  auto placeholder = open_connection(":memory:");
  Status plain = placeholder ? ensure_plaintext_connection(*placeholder) : Status(fail(placeholder.error()));
  if (!plain) {
    slot.restoring_.exchange(false);
    return plain;
  }
  slot.connection_.close();
  slot.connection_ = std::move(*placeholder);
  return {};
}

Status reopen_database(DatabaseSlot& slot, const fs::path& path, const DatabaseKey* key) {
  std::lock_guard lock(slot.mutex_);
  if (slot.poisoned_) return fail(message_error(kDatabaseLockPoisoned));
  std::error_code ignored;
  if (key != nullptr && fs::exists(path, ignored)) RZ_CHECK(check_key_without_writing(path, *key));
  Connection connection = RZ_TRY(open_connection(path));
  connection.set_checkpoint_on_close(false);  // until the database has proved readable
  if (key != nullptr) {
    RZ_CHECK(apply_database_key(connection, *key));
  } else {
    RZ_CHECK(ensure_plaintext_connection(connection));
  }
  if (auto count = connection.query_int64("SELECT count(*) FROM sqlite_master"); !count) {
    return fail(database_key_error(count.error()));
  }
  connection.set_checkpoint_on_close(true);
  RZ_CHECK(apply_connection_pragmas(connection));
  RZ_CHECK(migrate_database(connection));
  slot.connection_.close();
  slot.connection_ = std::move(connection);
  slot.restoring_.exchange(false);
  return {};
}

Status checkpoint_log(Connection& connection) {
  const int rc = sqlite3_wal_checkpoint_v2(connection.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(AppError::db(rc, sqlite3_errmsg(connection.handle())));
  return {};
}

fs::path log_file_path(Connection& connection) {
  const char* main = sqlite3_db_filename(connection.handle(), "main");
  if (main == nullptr || *main == '\0') return {};
  const char* log = sqlite3_filename_wal(main);
  return log != nullptr ? fs::path(log) : fs::path();
}

void sync_log_file(const fs::path& path) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  ::close(fd);
}

void yield_to_waiting_holders(DatabaseSlot& slot) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (slot.waiting_.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace zedevared_uzo::db
