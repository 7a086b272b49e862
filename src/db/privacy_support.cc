/*
 * Provides key generation, hexadecimal output and the checks and erasure that work on a whole
 * database. Row counts, fingerprints and the integrity check take a slot and go through
 * with_database, while reading every record and erasing content take a connection the caller
 * already holds. A fingerprint is one running SHA-256 digest that messages and then chunks are fed
 * into, so the order of feeding is part of the result.
 */
#include "db/privacy_support.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "db/assistants.h"
#include "db/conversations.h"
#include "db/documents.h"
#include "db/settings.h"

namespace zedevared_uzo::db {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Lets unique_ptr free the digest context on every return, including a failed query halfway
// through.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Feeds one field with its length in front, so that field boundaries are
// part of the digest ("ab" + "c" differs from "a" + "bc").
void feed_field(EVP_MD_CTX* ctx, std::string_view bytes) {
  std::array<unsigned char, 8> length{};
  // The length is written as eight bytes, lowest first, whatever the machine's byte order: 300
  // gives 2c 01 and six zeros.
  uint64_t n = bytes.size();
  for (auto& b : length) {
    b = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  EVP_DigestUpdate(ctx, length.data(), length.size());
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
}

// The table name goes in first, so a row moved from messages to chunks changes the digest. Only
// columns 0 and 1 are digested, and the query must fix the row order for equal contents to give
// equal results.
Status feed_rows(Connection& connection, EVP_MD_CTX* ctx, std::string_view table, std::string_view sql) {
  feed_field(ctx, table);
  Statement stmt = RZ_TRY(connection.prepare(sql));
  while (RZ_TRY(stmt.step())) {
    feed_field(ctx, stmt.column_bytes(0));
    feed_field(ctx, stmt.column_bytes(1));
  }
  return {};
}

}  // namespace

DatabaseKey generate_database_key() {
  DatabaseKey key;
  if (RAND_bytes(key.data(), static_cast<int>(DatabaseKey::kSize)) != 1) {
    std::fputs("the secure random generator failed; no database key can be made\n", stderr);
    std::abort();
  }
  return key;
}

SecretText hex_encode(const DatabaseKey& key) {
  // Two characters for x and the opening quote, 64 digits and the closing quote make 67.
  SecretText text(2 + 2 * DatabaseKey::kSize + 1);
  char* out = text.data();
  *out++ = 'x';
  *out++ = '\'';
  for (unsigned char b : key.bytes()) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0f];
  }
  *out = '\'';
  return text;
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    hex += kHexDigits[b >> 4];
    hex += kHexDigits[b & 0x0f];
  }
  return hex;
}

Result<std::map<std::string, int64_t>> table_row_counts(DatabaseSlot& slot) {
  return with_database(slot, [](Connection& connection) -> Result<std::map<std::string, int64_t>> {
    std::map<std::string, int64_t> counts;
    for (const char* table : {"assistants", "conversations", "messages", "documents", "chunks", "settings"}) {
      // An SQL parameter cannot stand for a table name, so the name is joined into the text; it
      // comes only from the fixed list above.
      counts[table] = RZ_TRY(connection.query_int64(std::string("SELECT count(*) FROM ") + table));
    }
    counts["chunks_fts"] = RZ_TRY(connection.query_int64("SELECT count(*) FROM chunks_fts"));
    return counts;
  });
}

Result<std::string> content_fingerprints(DatabaseSlot& slot) {
  return with_database(slot, [](Connection& connection) -> Result<std::string> {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      return fail(message_error("SHA-256 is not available"));
    }
    RZ_CHECK(feed_rows(connection, ctx.get(), "messages", "SELECT id, content FROM messages ORDER BY id"));
    RZ_CHECK(feed_rows(connection, ctx.get(), "chunks", "SELECT id, content FROM chunks ORDER BY id"));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
    // Only the bytes actually produced are printed: 32 for SHA-256, out of the larger buffer,
    // giving 64 digits.
    return lower_hex(std::span(digest.data(), size));
  });
}

Status check_integrity(DatabaseSlot& slot) {
  return with_database(slot, [](Connection& connection) -> Status {
    auto answer = RZ_TRY(connection.query_optional_text("PRAGMA integrity_check"));
    // Both no answer and any text other than "ok" fail, and the text found goes into the error.
    if (!answer || *answer != "ok") {
      return fail(message_error("integrity check failed: " + answer.value_or("no answer")));
    }
    return {};
  });
}

Status read_every_record(Connection& connection) {
  RZ_CHECK(list_settings(connection));
  Statement query = RZ_TRY(connection.prepare("SELECT * FROM assistants"));
  // The mapped records are dropped; what counts is that the mapping accepts each row.
  RZ_CHECK(check_rows(query, assistant_from_row));
  query = RZ_TRY(connection.prepare("SELECT * FROM conversations"));
  RZ_CHECK(check_rows(query, conversation_from_row));
  query = RZ_TRY(connection.prepare("SELECT * FROM messages"));
  RZ_CHECK(check_rows(query, message_from_row));
  query = RZ_TRY(connection.prepare(std::string(kDocumentSelect)));
  RZ_CHECK(check_rows(query, map_document_row));
  // Chunks as a search reads them, with their vector (none, or the BLOB the
  // distance function requires) and whether their full-text row is there:
  // without it no keyword search finds the chunk.
  query = RZ_TRY(connection.prepare(
      "SELECT c.*, d.name, EXISTS (SELECT 1 FROM chunks_fts f WHERE f.rowid = c.id) AS indexed FROM chunks c\n"
      "    JOIN documents d ON d.id = c.document_id"));
  return check_rows(query, [](const Row& row) -> Status {
    const ChunkInfo chunk = RZ_TRY(map_chunk_row(row));
    // The value is not used: the call is here because it refuses anything but NULL or a BLOB.
    RZ_CHECK(row.optional_blob("embedding"));
    if (!RZ_TRY(row.flag("indexed"))) {
      return fail(AppError::db(SQLITE_CORRUPT, "chunk " + std::to_string(chunk.id) + " has no full-text row"));
    }
    return {};
  });
}

Status erase_user_content(Connection& connection) {
  // The connection's setting is remembered so that it can be put back after success and failure
  // alike.
  const int64_t secure_delete = RZ_TRY(connection.query_int64("PRAGMA secure_delete"));
  RZ_CHECK(connection.execute_batch("PRAGMA secure_delete = ON;"));
  // IMMEDIATE takes the write lock at the start, so a competing writer is met before anything is
  // deleted. The optimize command runs after the deletes, in the same transaction, so that it
  // merges the index without their terms.
  Status erased = connection.execute_batch(
      "BEGIN IMMEDIATE; DELETE FROM conversations; DELETE FROM documents; "
      "INSERT INTO chunks_fts(chunks_fts) VALUES ('optimize'); COMMIT;");
  // A statement failing midway leaves the transaction open. The test is needed because BEGIN
  // itself may have failed, or SQLite may already have rolled back, and ROLLBACK is then an error.
  if (!erased && connection.in_transaction()) (void)connection.execute_batch("ROLLBACK;");
  // The checkpoint has to follow COMMIT, as it cannot run inside the transaction. The deletes are
  // permanent by now, so an error here does not bring the content back.
  if (erased) erased = connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
  (void)connection.execute_batch("PRAGMA secure_delete = " + std::to_string(secure_delete) + ";");
  return erased;
}

}  // namespace zedevared_uzo::db
