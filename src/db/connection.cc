/*
 * Wraps SQLite connections and prepared statements in owning objects and turns result codes into
 * AppError. A cached statement leaves the idle list when prepare_cached hands it out and returns
 * when its Statement is released. Connection and statements share one Home, so a statement that
 * outlives its connection can tell and finalises itself. Home has no lock, so a connection and its
 * statements must not be used from several threads at once.
 */
#include "db/connection.h"

#include <sqlite3.h>

#include <list>
#include <utility>

namespace zedevared_uzo::db {

// The idle cached statements of one connection, most recently used first.
struct Statement::Home {
  sqlite3* db = nullptr;
  // Cleared by close(); a statement released later must not join a list that nobody will empty.
  bool open = true;
  // Keyed by SQL text. The list owns these handles; one in use is not in it.
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;
};

// SQLite's message describes the connection's latest error, so it is used only when that error's
// code equals rc; otherwise the general text for rc is given. db may be null when opening failed.
AppError database_error(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return AppError::db(rc, sqlite3_errmsg(db));
  }
  return AppError::db(rc, sqlite3_errstr(rc));
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<Home> home)
    : db_(db), stmt_(stmt), home_(std::move(home)) {}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::move(other.home_)) {}

// The statement held so far is released first, or its handle would leak.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

// Does nothing on an empty or moved-from statement, so the destructor can call it in any state.
void Statement::release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (home_ && home_->open) {
    // Ends a query left before its last row, which would otherwise keep its read open while idle.
    // The result is ignored because reset only repeats the error of the last step.
    sqlite3_reset(stmt);
    // Reset keeps bindings. Without this the next user could inherit an old value, or a pointer
    // from bind_text_unowned whose text is gone.
    sqlite3_clear_bindings(stmt);
    home_->idle.emplace_front(sqlite3_sql(stmt), stmt);
    // Only idle statements count towards the limit; the least recently used go first.
    while (home_->idle.size() > Connection::kStatementCacheSize) {
      sqlite3_finalize(home_->idle.back().second);
      home_->idle.pop_back();
    }
  } else {
    sqlite3_finalize(stmt);
  }
  home_.reset();
}

namespace {
Status bind_result(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return fail(database_error(db, rc));
  return {};
}
}  // namespace

// SQLite takes its own copy, so the text may go away before the statement runs.
Status Statement::bind_text(int index, std::string_view text) {
  return bind_result(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// Nothing is copied: the text must stay alive and unchanged until the parameter is bound again or
// the statement is released.
Status Statement::bind_text_unowned(int index, std::string_view text) {
  return bind_result(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Statement::bind_int64(int index, int64_t value) {
  return bind_result(db_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return bind_result(db_, sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_blob(int index, std::span<const unsigned char> bytes) {
  return bind_result(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return bind_result(db_, sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(database_error(db_, rc));
}

// Steps to the end and discards any rows, so the statement's whole effect has taken place on
// success.
Status Statement::run() {
  for (;;) {
    const bool row = RZ_TRY(step());
    if (!row) return {};
  }
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// The blob call comes first because it may convert the value, and the size must be that of the
// converted form. NULL and empty values both give an empty view. The view lasts only until the
// next step or release.
std::string_view Statement::column_bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

// Refuses to convert: an integer 5 is a mismatch error, not "5". The type is read first, since it
// is undefined after a conversion.
Result<std::string> Statement::column_text(int column) const {
  const int type = column_type(column);
  if (type != SQLITE_TEXT) {
    return fail(AppError::db(SQLITE_MISMATCH, "invalid column type at index " + std::to_string(column)));
  }
  return std::string(column_bytes(column));
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed, so
    // the error is built before closing.
    AppError error = database_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  Connection connection;
  connection.db_ = db;
  connection.cache_ = std::make_shared<Statement::Home>();
  connection.cache_->db = db;
  return connection;
}

// SQLite's switch is the negative one, "no checkpoint on close", hence the inverted value.
void Connection::set_checkpoint_on_close(bool enabled) {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, nullptr);
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// Statements before the failing one keep their effect unless the batch runs in a transaction.
Status Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  const int code = sqlite3_extended_errcode(db_);
  // The low byte is the primary code, so the extended code is preferred when it belongs to the
  // same error: 2067 & 0xff is 19, which matches an rc of 19.
  return fail(AppError::db((code & 0xff) == (rc & 0xff) ? code : rc, std::move(text)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(database_error(db_, rc));
  // Blank or comment-only text compiles without error but gives no statement.
  if (stmt == nullptr) return fail(AppError::db(SQLITE_MISUSE, "the statement text holds no statement"));
  return Statement(db_, stmt, nullptr);
}

// A hit is taken out of the list, so two users of the same SQL never share a handle; the second
// compiles its own.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_->idle.begin(); it != cache_->idle.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      cache_->idle.erase(it);
      return Statement(db_, stmt, cache_);
    }
  }
  Statement fresh = RZ_TRY(prepare(sql));
  // Makes release() file the statement in the cache instead of finalising it.
  fresh.home_ = cache_;
  return fresh;
}

Result<int64_t> Connection::query_int64(std::string_view sql) {
  Statement stmt = RZ_TRY(prepare(sql));
  const bool row = RZ_TRY(stmt.step());
  if (!row) return fail(AppError::db(SQLITE_DONE, "query returned no rows"));
  return stmt.column_int64(0);
}

// No row gives an empty optional, while a NULL column gives an empty string.
Result<std::optional<std::string>> Connection::query_optional_text(std::string_view sql) {
  Statement stmt = RZ_TRY(prepare(sql));
  const bool row = RZ_TRY(stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_bytes(0)));
}

void Connection::close() {
  if (cache_) {
    for (auto& [sql, stmt] : cache_->idle) sqlite3_finalize(stmt);
    cache_->idle.clear();
    // Must be set before the share is dropped, as statements still held look at it when released.
    cache_->open = false;
    cache_.reset();
  }
  if (db_ != nullptr) {
    // close_v2 waits for statements still held elsewhere to be finalised.
    sqlite3_close_v2(std::exchange(db_, nullptr));
  }
}

}  // namespace zedevared_uzo::db
