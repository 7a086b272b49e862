/*
 * Keeps the database key on disk in sealed form. Reading checks the file's magic and length,
 * unseals the rest with the wrapping key and checks the size of the result; when no key file
 * exists and none is required, it generates a key and stores it first. Storing seals the key and
 * writes magic and blob through a temporary file. Failures come back as texts for the user, never
 * as a key.
 */
#include "db/key_file.h"

#include <system_error>

#include "db/privacy_support.h"
#include "platform/data_dir.h"
#include "platform/fs.h"
#include "platform/key_sealing.h"

namespace zedevared_uzo::db {

namespace {

constexpr std::string_view kMissing =
    "the encryption key is missing, so the existing database was not opened or replaced";
constexpr std::string_view kCorrupt = "the encryption key file is corrupt, so the database was not opened";
constexpr std::string_view kNotUnlocked =
    "the encryption key could not be unlocked with this user account, so the database was left unchanged";
constexpr std::string_view kNotProtected = "the system could not protect the encryption key";

// The operating system's text for the error behind an Io failure.
std::string system_text(const AppError& error) {
  const auto* io = error.as<AppError::Io>();
  // An error of another kind, or one without a number, keeps its own text.
  if (io == nullptr || io->error_number == 0) return to_string(error);
  return std::system_category().message(io->error_number);
}

// Only the last extension is swapped, so db-key.dpapi becomes db-key.dpapi.tmp in the same
// directory.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("dpapi.tmp");
  return tmp;
}

}  // namespace

std::expected<std::filesystem::path, std::string> wrapping_key_directory(const profile::ProfilePaths& paths) {
  if (paths.kind != profile::ProfileKind::kProduction) return paths.config;
  auto config = platform::user_config_root();
  if (!config) {
    return std::unexpected(
        std::string("the user configuration folder could not be found, so the encryption key could not be protected"));
  }
  return *config / profile::kAppIdentifier;
}

std::expected<DatabaseKey, std::string> read_database_key(const std::filesystem::path& path, bool required,
                                                          const std::filesystem::path& wrapping_dir) {
  if (!platform::is_plain_file(path)) {
    if (required) return std::unexpected(std::string(kMissing));
    DatabaseKey key = generate_database_key();
    if (auto stored = store_database_key(path, key, wrapping_dir); !stored) {
      // An unstored key must not be returned: a database encrypted with it could not be opened
      // after a restart.
      key.wipe();
      return std::unexpected(std::move(stored.error()));
    }
    return key;
  }
  auto content = platform::read_file(path);
  if (!content) return std::unexpected("could not read the encryption key: " + system_text(content.error()));
  // Clears the file's bytes on each return below. It refers to the content and is declared after
  // it, so it is destroyed first, while the string still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { platform::secure_zero(s.data(), s.size()); }
  } wipe{*content};

  const std::string_view bytes = *content;
  // The magic has 9 characters, so anything below 9 + 32 = 41 bytes is refused before unsealing.
  if (bytes.size() < kKeyFileMagic.size() + DatabaseKey::kSize || !bytes.starts_with(kKeyFileMagic)) {
    return std::unexpected(std::string(kCorrupt));
  }
  auto unsealed = platform::unseal_for_user(wrapping_dir, bytes.substr(kKeyFileMagic.size()));
  if (!unsealed) {
    // An unusable wrapping key store explains itself, so its message is passed on; other unsealing
    // failures share one fixed text.
    if (unsealed.error().kind == platform::SealError::Kind::kStoreUnusable) {
      return std::unexpected(std::move(unsealed.error().message));
    }
    return std::unexpected(std::string(kNotUnlocked));
  }
  // The fixed-size span below requires exactly 32 bytes, so this check must come before it.
  if (unsealed->size() != DatabaseKey::kSize) return std::unexpected(std::string(kCorrupt));
  return DatabaseKey(std::span<const unsigned char, DatabaseKey::kSize>(unsealed->data(), DatabaseKey::kSize));
}

std::expected<void, std::string> store_database_key(const std::filesystem::path& path, const DatabaseKey& key,
                                                    const std::filesystem::path& wrapping_dir) {
  // A bare file name has no parent, so there is no directory to create.
  if (path.has_parent_path()) {
    if (auto made = platform::create_private_directories(path.parent_path()); !made) {
      return std::unexpected("could not create the key directory: " + system_text(made.error()));
    }
  }
  auto blob = platform::seal_for_user(wrapping_dir, key.bytes());
  if (!blob) {
    if (blob.error().kind == platform::SealError::Kind::kStoreUnusable) {
      return std::unexpected(std::move(blob.error().message));
    }
    return std::unexpected(std::string(kNotProtected));
  }
  std::string content = std::string(kKeyFileMagic) + *blob;
  if (auto written = platform::durable_write_via(path, temporary_path(path), content); !written) {
    return std::unexpected("could not store the encryption key: " + system_text(written.error()));
  }
  return {};
}

}  // namespace zedevared_uzo::db
