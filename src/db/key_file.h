#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/database_key.h"
#include "profile/profile.h"

namespace zedevared_uzo::db {

// The key file: the magic followed by the sealed blob of the 32 key bytes.
// While it is written it lives under kKeyFileTemporaryName beside it.
inline constexpr std::string_view kKeyFileName = "db-key.dpapi";
inline constexpr std::string_view kKeyFileTemporaryName = "db-key.dpapi.tmp";
inline constexpr std::string_view kKeyFileMagic = "SORVIKEY1";

// Where a profile's wrapping key lives (see platform/key_sealing.h): for the
// production profile the user's configuration folder joined with the
// application identifier, outside the profile; for development and test
// profiles the profile's private `config` folder (the profile root itself may
// be a folder others can read). Fails when the configuration folder cannot be
// found.
std::expected<std::filesystem::path, std::string> wrapping_key_directory(const profile::ProfilePaths& paths);

// Reads the key at `path`. A path that is not an existing regular file (a
// directory, a link, unreadable metadata) is a missing key: with `required`
// that fails, otherwise a new key is generated and stored. Failures are the
// user-facing texts.
std::expected<DatabaseKey, std::string> read_database_key(const std::filesystem::path& path, bool required,
                                                          const std::filesystem::path& wrapping_dir);

// Seals `key` and writes the key file durably through its temporary name
// (the temporary is reused when a failed write left it behind).
std::expected<void, std::string> store_database_key(const std::filesystem::path& path, const DatabaseKey& key,
                                                    const std::filesystem::path& wrapping_dir);

}  // namespace zedevared_uzo::db
