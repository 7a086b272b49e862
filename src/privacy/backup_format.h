#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "db/database_key.h"

namespace zedevared_uzo::privacy {

// A backup file: a 51-byte header (magic "VUVADARE1", format, the three
// Argon2id costs, salt, nonce) bound to the ciphertext as associated data,
// the ciphertext length, then the AES-256-GCM encryption of the payload
// (manifest length, manifest JSON, database length, database bytes) with its
// tag. Integers are little-endian.
inline constexpr std::string_view kBackupMagic = "VUVADARE1";
inline constexpr uint16_t kBackupFormat = 1;
inline constexpr size_t kAssociatedDataSize = 51;
inline constexpr size_t kHeaderSize = 59;
inline constexpr size_t kTagSize = 16;
inline constexpr uint64_t kMinBackupSize = 80;
inline constexpr uint64_t kMaxBackupSize = 536'870'912;
inline constexpr std::string_view kAppName = "rizuzavov";

// Argon2id costs: memory in KiB, passes, lanes.
struct KdfCost {
  uint32_t m_cost = 19'456;
  uint32_t t_cost = 2;
  uint32_t p_cost = 1;
};

// What a backup says about the database it carries.
struct Manifest {
  uint16_t format = kBackupFormat;
  std::string app = std::string(kAppName);
  uint32_t schema_version = 0;
  uint64_t created_unix_ms = 0;
  int64_t conversations = 0;
  int64_t messages = 0;
  int64_t documents = 0;
  int64_t chunks = 0;
  bool includes_original_files = false;
  bool includes_model_weights = false;
};

// The manifest as compact JSON, members in their fixed order.
std::string manifest_json(const Manifest& manifest);

// Failures of this file are texts; the reader's are public codes.
using FormatFailure = std::unexpected<std::string>;

// Argon2id (version 0x13, 32-byte tag) of the passphrase bytes as given.
// Parameters Argon2 refuses, and any other failure: "backup_failed".
std::expected<db::DatabaseKey, std::string> derive_backup_key(std::string_view passphrase, std::string_view salt,
                                                              const KdfCost& cost);

// Reports how many of the payload's bytes have been encrypted.
using EncryptProgress = std::function<void(uint64_t done, uint64_t total)>;

// The whole backup file for a manifest and database bytes under the
// passphrase (untrimmed): fresh salt and nonce, derived key zeroed after use.
// A file over the reader's bound is refused before anything is derived.
std::expected<std::string, std::string> encode_backup(const Manifest& manifest, std::string_view database,
                                                      std::string_view passphrase, const KdfCost& cost = {},
                                                      const EncryptProgress& progress = {});

// A backup file around a payload given whole (manifest length, manifest,
// database length, database), for tools and tests that build odd payloads.
std::expected<std::string, std::string> seal_backup_payload(std::string_view payload, std::string_view passphrase,
                                                            const KdfCost& cost);

struct BackupContents {
  Manifest manifest;
  std::string database;
};

// Checks and decrypts backup file bytes; the failure is one of
// "corrupt_backup", "unsupported_backup", "invalid_password",
// "backup_failed" (the passphrase is not judged here).
std::expected<BackupContents, std::string> decode_backup(std::string_view file, std::string_view passphrase);

// Reads a backup file: "password_required" for a blank passphrase (the file
// untouched), "corrupt_backup" for anything but a regular file of 80 to
// 536,870,912 bytes (at most the bound + 1 bytes are read), then as
// decode_backup. Changes nothing on disk.
std::expected<BackupContents, std::string> read_backup_file(const std::filesystem::path& path,
                                                            std::string_view passphrase);

// True when the passphrase is empty after trimming Unicode white space.
bool is_blank_passphrase(std::string_view passphrase);

}  // namespace zedevared_uzo::privacy
