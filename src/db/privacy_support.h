#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "core/result.h"
#include "db/database.h"
#include "db/database_key.h"

namespace zedevared_uzo::db {

// 32 bytes from the process's cryptographically secure generator (seeded
// by the operating system). Cannot fail: the process stops rather than
// hand out a key that is not random.
DatabaseKey generate_database_key();

// The raw key literal: x'<64 lower-case hex digits>', first byte first.
SecretText hex_encode(const DatabaseKey& key);

// Bytes as lower-case hexadecimal digits.
std::string lower_hex(std::span<const unsigned char> bytes);

// Row counts of assistants, chunks, chunks_fts, conversations, documents,
// messages and settings, by name. Runs under with_database.
Result<std::map<std::string, int64_t>> table_row_counts(DatabaseSlot& slot);

// SHA-256, as 64 lower-case hex digits, over the id and content of every
// message and then every chunk, each in id order. Equal ids and contents
// give equal texts. Runs under with_database.
Result<std::string> content_fingerprints(DatabaseSlot& slot);

// Succeeds when "PRAGMA integrity_check" answers exactly "ok". Runs under
// with_database.
Status check_integrity(DatabaseSlot& slot);

// Reads every row of settings, assistants, conversations, messages,
// documents and chunks through the mappings the commands and searches read
// them with, so a value of a storage class that a mapping refuses (text in
// an INTEGER column, a NULL id, a BLOB chunk text) fails here with that
// mapping's error rather than later in a list or a search. A chunk's vector
// must be none or a BLOB, and every chunk must have its full-text row.
// REQUIRES: the connection is not shared (or its lock is held).
Status read_every_record(Connection& connection);

// Deletes every conversation and document (their messages, chunks and
// full-text rows go with them) in one transaction: a failure deletes
// nothing. The deletes run with secure_delete on, so freed cells and pages
// are overwritten with zeros; the full-text index is then merged, which
// drops the segments still holding the deleted terms, and the log is
// checkpointed and truncated, so no earlier page version stays in it.
// REQUIRES: the slot's lock held (called inside with_database).
Status erase_user_content(Connection& connection);

}  // namespace zedevared_uzo::db
