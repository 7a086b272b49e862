#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zedevared_uzo::db {

// The database error (variant Db) for a failed call on `db`: the extended
// result code and the library's message for it.
AppError database_error(sqlite3* db, int rc);

// One prepared statement. A statement taken from a connection's cache goes
// back to it (reset, bindings cleared) when released; others are finalised.
// A statement must not outlive its connection. Not thread-safe: use it under
// the hold that gave the connection.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1. Text and blobs are copied unless the
  // name says otherwise.
  Status bind_text(int index, std::string_view text);
  // Binds without copying: `text` must stay alive and unchanged until the
  // statement is released. Used for secrets, so no copy exists to clean up.
  Status bind_text_unowned(int index, std::string_view text);
  Status bind_int64(int index, int64_t value);
  Status bind_double(int index, double value);
  Status bind_blob(int index, std::span<const unsigned char> bytes);
  Status bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();

  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The column's bytes (text or blob); empty for NULL.
  std::string_view column_bytes(int column) const;
  // The column as text; fails when its type is not TEXT.
  Result<std::string> column_text(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  struct Home;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<Home> home);
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<Home> home_;  // the cache to return to, none when uncached
};

// One open database connection with a cache of prepared statements. Moving
// keeps outstanding statements valid. Not thread-safe: the database slot's
// mutex serialises every use.
class Connection {
 public:
  static constexpr size_t kStatementCacheSize = 16;

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` (UTF-8, or ":memory:") with the given open flags.
  static Result<Connection> open(const std::string& path, int flags);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // Whether closing the last connection merges the write-ahead log into the
  // database file and deletes the log (SQLite's default: on).
  void set_checkpoint_on_close(bool enabled);
  // True inside an explicit transaction (BEGIN without COMMIT or ROLLBACK yet).
  bool in_transaction() const;

  // Runs one or more statements given as one text, rows ignored.
  Status execute_batch(const std::string& sql);
  // A statement that is finalised when released (never cached).
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache, prepared on first use.
  Result<Statement> prepare_cached(std::string_view sql);
  // The first column of the first row as a 64-bit integer.
  Result<int64_t> query_int64(std::string_view sql);
  // The first column of the first row as text; none when there is no row.
  Result<std::optional<std::string>> query_optional_text(std::string_view sql);

  // Closes the connection (finalising cached statements). Idempotent.
  void close();

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<Statement::Home> cache_;
};

}  // namespace zedevared_uzo::db
