#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database_key.h"

namespace zedevared_uzo::db {

// Refuses a path inside, or equal to, the production profile directory,
// whatever profile runs: sealing never touches the production profile's
// files. `os_data_root` is the user's data folder (none: unresolvable).
std::expected<void, std::string> refuse_migration_in_production_profile(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& os_data_root);
// The same with the user's data folder of this process.
std::expected<void, std::string> refuse_migration_in_production_profile(const std::filesystem::path& path);

// SHA-256 of the file's bytes as 64 lower-case hex digits, read in blocks;
// or the read error's text.
std::expected<std::string, std::string> file_digest_hex(const std::filesystem::path& path);

// Seals the plaintext database `source` into a new encrypted database at
// `destination` under `key`, then proves the copy: still-encrypted header,
// equal row counts and content fingerprints, integrity check, and a reopen
// with the key. Never deletes anything: a failure leaves the destination for
// the caller to remove. Failures are texts.
std::expected<void, std::string> seal_plaintext_database(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination,
                                                         const DatabaseKey& key);

}  // namespace zedevared_uzo::db
