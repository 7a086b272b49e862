#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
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
// How the failure of a database larger than a backup can hold begins.
inline constexpr std::string_view kTooLargeForBackup = "the database is too large for a backup file";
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

// Streamed reading and writing: bytes move in blocks of kCryptBlock, so a
// backup of any size holds about one block of plaintext and one of
// ciphertext in memory. Failures of these callbacks are texts that end the
// operation unchanged.
inline constexpr size_t kCryptBlock = 1 << 20;
// Fills `into` with the next bytes; 0 at the end.
using ReadBlock = std::function<std::expected<size_t, std::string>(std::span<char> into)>;
// Takes the next bytes.
using WriteBlock = std::function<std::expected<void, std::string>(std::string_view bytes)>;

// Seals a backup of `manifest` and a database of `database_size` bytes that
// `read` gives in order, and hands the file's bytes to `write` in order, a
// block at a time: fresh salt and nonce, derived key zeroed after use. A file
// over the reader's bound is refused before anything is derived or written;
// a database that gives more or fewer bytes than announced is
// "the database changed while it was being sealed".
std::expected<void, std::string> seal_backup_stream(const Manifest& manifest, uint64_t database_size,
                                                    const ReadBlock& read, const WriteBlock& write,
                                                    std::string_view passphrase, const KdfCost& cost = {},
                                                    const EncryptProgress& progress = {});

// The whole backup file for a manifest and database bytes under the
// passphrase (untrimmed), built in memory by seal_backup_stream.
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

// What a streamed read found besides the database bytes themselves.
struct BackupSummary {
  Manifest manifest;
  uint64_t database_size = 0;
  // The database's first bytes (up to 16), for the SQLite header check.
  std::string database_head;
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

// read_backup_file in one streamed pass: the same checks in the same order
// with the same failure texts, holding a block at a time. The database bytes
// go to `database` (when given) as they are decrypted: they are not
// authenticated until this answers success, so the caller writes them only
// somewhere private and uses them only after success. Without `database`
// the pass only verifies the file. A manifest over 1 MiB is
// "corrupt_backup" (ours are a few hundred bytes).
std::expected<BackupSummary, std::string> unseal_backup_file(const std::filesystem::path& path,
                                                             std::string_view passphrase,
                                                             const WriteBlock& database = {});

// True when the passphrase is empty after trimming Unicode white space.
bool is_blank_passphrase(std::string_view passphrase);

}  // namespace zedevared_uzo::privacy
