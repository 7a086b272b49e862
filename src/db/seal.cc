#include "db/seal.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "db/database.h"
#include "db/privacy_support.h"
#include "platform/data_dir.h"
#include "platform/paths.h"
#include "profile/profile.h"

namespace zedevared_uzo::db {

namespace {

using Outcome = std::expected<void, std::string>;
using RowCounts = std::map<std::string, int64_t>;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// {"assistants": 5, "chunks": 40, ...}
std::string format_counts(const RowCounts& counts) {
  std::string out = "{";
  for (const auto& [name, count] : counts) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": {}", name, count);
  }
  return out + "}";
}

// Copies every table, index, trigger, virtual table and row of the source
// into a new encrypted database at `destination`, keeps its schema version,
// and detaches it again.
Status export_encrypted(Connection& connection, const std::filesystem::path& destination, const DatabaseKey& key) {
  {
    // Both values are bound, never spliced into the text: the path may hold
    // any character, and the key literal must reach the codec as text (a
    // blob would be taken as a passphrase). The literal is zeroed when it
    // goes out of scope, after the statement that referenced it.
    SecretText literal = hex_encode(key);
    Statement attach = RZ_TRY(connection.prepare("ATTACH DATABASE ?1 AS encrypted KEY ?2"));
    RZ_CHECK(attach.bind_text(1, destination.string()));
    RZ_CHECK(attach.bind_text_unowned(2, literal.view()));
    Status attached = attach.run();
    attach = Statement();
    RZ_CHECK(attached);
  }
  RZ_CHECK(connection.execute_batch("SELECT sqlcipher_export('encrypted');"));
  const int64_t version = RZ_TRY(connection.query_int64("PRAGMA user_version"));
  Statement set_version = RZ_TRY(connection.prepare("PRAGMA encrypted.user_version = " + std::to_string(version)));
  RZ_CHECK(set_version.run());
  set_version = Statement();
  return connection.execute_batch("DETACH DATABASE encrypted;");
}

// What the sealing compares of one database: its row counts and content
// fingerprints (the fingerprints are read even when the counts fail, so
// that both sides can be read at once).
struct Proof {
  Result<RowCounts> counts;
  Result<std::string> fingerprint;
};

Proof proof_of(DatabaseSlot& slot) { return {table_row_counts(slot), content_fingerprints(slot)}; }

}  // namespace

std::expected<void, std::string> refuse_migration_in_production_profile(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& os_data_root) {
  auto production = profile::resolve_data_directory(profile::kAppIdentifier, os_data_root);
  if (!production) return failure("the production profile could not be resolved, so migration was refused");
  if (platform::is_strictly_inside(path, *production) || profile::is_same_location(path, *production)) {
    return failure("refusing to migrate " + path.string() + " because it is inside the production profile");
  }
  return {};
}

std::expected<void, std::string> refuse_migration_in_production_profile(const std::filesystem::path& path) {
  return refuse_migration_in_production_profile(path, platform::user_data_root());
}

std::expected<std::string, std::string> file_digest_hex(const std::filesystem::path& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  errno = 0;
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) return failure(to_string(AppError::io("open " + path.string(), errno)));
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return failure("SHA-256 is not available");
  std::array<unsigned char, 1 << 16> block;
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
    if (n < block.size()) {
      if (std::ferror(file.get())) return failure(to_string(AppError::io("read " + path.string(), errno)));
      break;
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return lower_hex(std::span(digest.data(), size));
}

std::expected<void, std::string> seal_plaintext_database(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination,
                                                         const DatabaseKey& key) {
  // Export.
  {
    auto opened = open_plaintext_database(source);
    if (!opened) return failure(to_string(opened.error()));
    DatabaseSlot slot(std::move(*opened));
    auto exported =
        with_database(slot, [&](Connection& connection) { return export_encrypted(connection, destination, key); });
    if (!exported) return failure("could not export into the encrypted database: " + to_string(exported.error()));
  }

  // Verification.
  auto kind = probe_database_file(destination);
  if (!kind) return failure(to_string(kind.error()));
  if (*kind == DatabaseFileKind::kPlaintext) return failure("the destination is still plaintext");

  auto source_connection = open_plaintext_database(source);
  if (!source_connection) return failure(to_string(source_connection.error()));
  DatabaseSlot source_slot(std::move(*source_connection));
  auto sealed_connection = open_encrypted_database(destination, key);
  if (!sealed_connection) return failure(to_string(sealed_connection.error()));
  auto sealed_slot = std::make_unique<DatabaseSlot>(std::move(*sealed_connection));
  auto checked_connection = open_encrypted_database(destination, key);
  if (!checked_connection) return failure(to_string(checked_connection.error()));
  DatabaseSlot checked_slot(std::move(*checked_connection));

  // Each proof reads every page of its database, so the source's, the
  // copy's and the copy's integrity check run at once, each on its own
  // connection; their verdicts are then taken in a fixed order.
  auto source_side = std::async(std::launch::async, [&] { return proof_of(source_slot); });
  auto integrity = std::async(std::launch::async, [&] { return check_integrity(checked_slot); });
  const Proof sealed_proof = proof_of(*sealed_slot);
  const Proof source_proof = source_side.get();
  const Status sealed_sound = integrity.get();

  if (!source_proof.counts) return failure(to_string(source_proof.counts.error()));
  if (!sealed_proof.counts) return failure(to_string(sealed_proof.counts.error()));
  if (*source_proof.counts != *sealed_proof.counts) {
    return failure("row counts differ after migration: " + format_counts(*source_proof.counts) + " vs " +
                   format_counts(*sealed_proof.counts));
  }
  if (!source_proof.fingerprint) return failure(to_string(source_proof.fingerprint.error()));
  if (!sealed_proof.fingerprint) return failure(to_string(sealed_proof.fingerprint.error()));
  if (*source_proof.fingerprint != *sealed_proof.fingerprint) return failure("content hashes differ after migration");

  if (!sealed_sound) return failure("the encrypted database failed its integrity check");

  sealed_slot.reset();
  auto reopened = open_encrypted_database(destination, key);
  if (!reopened) return failure("the encrypted database did not reopen: " + to_string(reopened.error()));
  DatabaseSlot reopened_slot(std::move(*reopened));
  auto final_counts = table_row_counts(reopened_slot);
  if (!final_counts) return failure(to_string(final_counts.error()));
  return {};
}

}  // namespace zedevared_uzo::db
