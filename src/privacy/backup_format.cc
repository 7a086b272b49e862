#include "privacy/backup_format.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <span>

#include "core/json.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace zedevared_uzo::privacy {

namespace {

constexpr char kCorrupt[] = "corrupt_backup";
constexpr char kUnsupported[] = "unsupported_backup";
constexpr char kInvalidPassword[] = "invalid_password";
constexpr char kFailed[] = "backup_failed";
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kCryptBlock = 1 << 20;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

template <class T>
void put_le(std::string& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
}

template <class T>
T get_le(std::string_view bytes, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return static_cast<T>(value);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Encrypts `piece` into `out` in blocks, reporting progress.
bool encrypt_piece(EVP_CIPHER_CTX* ctx, std::string_view piece, std::string& out, uint64_t& done, uint64_t total,
                   const EncryptProgress& progress) {
  while (!piece.empty()) {
    const size_t n = std::min(piece.size(), kCryptBlock);
    const size_t at = out.size();
    out.resize(at + n);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + at), &written, bytes_of(piece),
                          static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
    piece.remove_prefix(n);
    done += n;
    if (progress) progress(done, total);
  }
  return true;
}

std::expected<void, std::string> encrypt_payload(const db::DatabaseKey& key, std::string_view aad,
                                                 std::string_view nonce, std::span<const std::string_view> pieces,
                                                 std::string& out, const EncryptProgress& progress) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int ignored = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &ignored, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    return FormatFailure(kFailed);
  }
  uint64_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  uint64_t done = 0;
  for (std::string_view piece : pieces) {
    if (!encrypt_piece(ctx.get(), piece, out, done, total, progress)) return FormatFailure(kFailed);
  }
  unsigned char tag[kTagSize];
  if (EVP_EncryptFinal_ex(ctx.get(), tag, &ignored) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return FormatFailure(kFailed);
  }
  out.append(reinterpret_cast<const char*>(tag), kTagSize);
  return {};
}

// The file for a payload given in pieces (concatenated, never copied).
std::expected<std::string, std::string> seal_pieces(std::span<const std::string_view> pieces,
                                                    std::string_view passphrase, const KdfCost& cost,
                                                    const EncryptProgress& progress) {
  uint64_t payload = 0;
  for (std::string_view piece : pieces) payload += piece.size();
  unsigned char random[kSaltSize + kNonceSize];
  if (RAND_bytes(random, sizeof random) != 1) return FormatFailure(kFailed);
  const std::string_view salt(reinterpret_cast<const char*>(random), kSaltSize);
  const std::string_view nonce(reinterpret_cast<const char*>(random) + kSaltSize, kNonceSize);

  std::string file(kBackupMagic);
  put_le<uint16_t>(file, kBackupFormat);
  put_le<uint32_t>(file, cost.m_cost);
  put_le<uint32_t>(file, cost.t_cost);
  put_le<uint32_t>(file, cost.p_cost);
  file.append(salt);
  file.append(nonce);
  put_le<uint64_t>(file, payload + kTagSize);
  file.reserve(kHeaderSize + payload + kTagSize);
  platform::prefer_huge_pages(file.data(), file.capacity());

  auto key = derive_backup_key(passphrase, salt, cost);
  if (!key) return FormatFailure(key.error());
  auto sealed =
      encrypt_payload(*key, std::string_view(file).substr(0, kAssociatedDataSize), nonce, pieces, file, progress);
  key->wipe();
  if (!sealed) return FormatFailure(sealed.error());
  return file;
}

// Decrypts the ciphertext (tag last) into a fresh plaintext, or fails with
// "invalid_password" when it does not authenticate.
std::expected<std::string, std::string> decrypt_payload(const db::DatabaseKey& key, std::string_view aad,
                                                        std::string_view nonce, std::string_view sealed) {
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int ignored = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &ignored, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    return FormatFailure(kFailed);
  }
  std::string plain;
  plain.reserve(ciphertext.size());
  platform::prefer_huge_pages(plain.data(), plain.capacity());
  plain.resize(ciphertext.size());
  for (size_t at = 0; at < ciphertext.size(); at += kCryptBlock) {
    const size_t n = std::min(kCryptBlock, ciphertext.size() - at);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data() + at), &written,
                          bytes_of(ciphertext.substr(at, n)), static_cast<int>(n)) != 1) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return FormatFailure(kInvalidPassword);
    }
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &ignored) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return FormatFailure(kInvalidPassword);
  }
  return plain;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json || !json->is_object()) return FormatFailure(kCorrupt);
  auto reader = FieldReader::of(*json, "a manifest");
  if (!reader) return FormatFailure(kCorrupt);
  Manifest m;
  auto format = reader->required("format");
  auto format_value =
      format ? FieldReader::as_unsigned(**format, 0xffff, "u16") : Result<uint64_t>(fail(format.error()));
  auto app = reader->string("app");
  auto schema = reader->u32("schema_version");
  auto created = reader->u64("created_unix_ms");
  auto conversations = reader->i64("conversations");
  auto messages = reader->i64("messages");
  auto documents = reader->i64("documents");
  auto chunks = reader->i64("chunks");
  auto files = reader->boolean("includes_original_files");
  auto weights = reader->boolean("includes_model_weights");
  if (!format_value || !app || !schema || !created || !conversations || !messages || !documents || !chunks || !files ||
      !weights) {
    return FormatFailure(kCorrupt);
  }
  m.format = static_cast<uint16_t>(*format_value);
  m.app = *app;
  m.schema_version = *schema;
  m.created_unix_ms = *created;
  m.conversations = *conversations;
  m.messages = *messages;
  m.documents = *documents;
  m.chunks = *chunks;
  m.includes_original_files = *files;
  m.includes_model_weights = *weights;
  return m;
}

// Steps 8 to 12 of reading: the payload's layout and the manifest.
std::expected<BackupContents, std::string> parse_payload(std::string& plain) {
  if (plain.size() < 12) return FormatFailure(kCorrupt);
  const uint64_t manifest_length = get_le<uint32_t>(plain, 0);
  if (manifest_length + 12 > plain.size()) return FormatFailure(kCorrupt);
  auto manifest = parse_manifest(std::string_view(plain).substr(4, manifest_length));
  if (!manifest) return FormatFailure(manifest.error());
  if (manifest->app != kAppName || manifest->includes_original_files || manifest->includes_model_weights) {
    return FormatFailure(kCorrupt);
  }
  const uint64_t database_length = get_le<uint64_t>(plain, 4 + manifest_length);
  if (database_length != plain.size() - manifest_length - 12) return FormatFailure(kCorrupt);
  if (manifest->format != kBackupFormat) return FormatFailure(kUnsupported);
  BackupContents contents{std::move(*manifest), {}};
  // The database is the payload's tail: drop the head in place, no copy.
  plain.erase(0, 12 + manifest_length);
  contents.database = std::move(plain);
  return contents;
}

}  // namespace

std::string manifest_json(const Manifest& m) {
  Json json = Json::object();
  json["format"] = m.format;
  json["app"] = m.app;
  json["schema_version"] = m.schema_version;
  json["created_unix_ms"] = m.created_unix_ms;
  json["conversations"] = m.conversations;
  json["messages"] = m.messages;
  json["documents"] = m.documents;
  json["chunks"] = m.chunks;
  json["includes_original_files"] = m.includes_original_files;
  json["includes_model_weights"] = m.includes_model_weights;
  return dump_compact(json);
}

bool is_blank_passphrase(std::string_view passphrase) { return trim_white_space(passphrase).empty(); }

std::expected<db::DatabaseKey, std::string> derive_backup_key(std::string_view passphrase, std::string_view salt,
                                                              const KdfCost& cost) {
  db::DatabaseKey key;
  const int rc = argon2id_hash_raw(cost.t_cost, cost.m_cost, cost.p_cost, passphrase.data(), passphrase.size(),
                                   salt.data(), salt.size(), key.data(), db::DatabaseKey::kSize);
  if (rc != ARGON2_OK) return FormatFailure(kFailed);
  return key;
}

std::expected<std::string, std::string> encode_backup(const Manifest& manifest, std::string_view database,
                                                      std::string_view passphrase, const KdfCost& cost,
                                                      const EncryptProgress& progress) {
  const std::string manifest_text = manifest_json(manifest);
  const uint64_t payload = 4 + manifest_text.size() + 8 + database.size();
  if (kHeaderSize + kTagSize + payload > kMaxBackupSize) {
    return FormatFailure("the database is too large for a backup file (" + std::to_string(database.size()) +
                         " bytes; a backup holds at most " + std::to_string(kMaxBackupSize) + " bytes)");
  }
  std::string manifest_length;
  put_le<uint32_t>(manifest_length, static_cast<uint32_t>(manifest_text.size()));
  std::string database_length;
  put_le<uint64_t>(database_length, database.size());
  const std::array<std::string_view, 4> pieces = {manifest_length, manifest_text, database_length, database};
  return seal_pieces(pieces, passphrase, cost, progress);
}

std::expected<std::string, std::string> seal_backup_payload(std::string_view payload, std::string_view passphrase,
                                                            const KdfCost& cost) {
  const std::array<std::string_view, 1> pieces = {payload};
  return seal_pieces(pieces, passphrase, cost, {});
}

std::expected<BackupContents, std::string> decode_backup(std::string_view file, std::string_view passphrase) {
  if (file.size() < kMinBackupSize || file.size() > kMaxBackupSize) return FormatFailure(kCorrupt);
  if (file.substr(0, kBackupMagic.size()) != kBackupMagic) return FormatFailure(kCorrupt);
  if (get_le<uint16_t>(file, 9) != kBackupFormat) return FormatFailure(kUnsupported);
  const KdfCost cost{get_le<uint32_t>(file, 11), get_le<uint32_t>(file, 15), get_le<uint32_t>(file, 19)};
  if (get_le<uint64_t>(file, 51) != file.size() - kHeaderSize || cost.m_cost > 262'144 || cost.t_cost > 10 ||
      cost.p_cost < 1 || cost.p_cost > 4) {
    return FormatFailure(kCorrupt);
  }
  auto key = derive_backup_key(passphrase, file.substr(23, kSaltSize), cost);
  if (!key) return FormatFailure(key.error());
  auto plain =
      decrypt_payload(*key, file.substr(0, kAssociatedDataSize), file.substr(39, kNonceSize), file.substr(kHeaderSize));
  key->wipe();
  if (!plain) return FormatFailure(plain.error());
  auto contents = parse_payload(*plain);
  if (!contents) OPENSSL_cleanse(plain->data(), plain->size());
  return contents;
}

std::expected<BackupContents, std::string> read_backup_file(const std::filesystem::path& path,
                                                            std::string_view passphrase) {
  if (is_blank_passphrase(passphrase)) return FormatFailure("password_required");
  // O_NONBLOCK: opening a FIFO must not wait for a writer; only a regular
  // file is read at all.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FormatFailure(kCorrupt);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kMinBackupSize || size > kMaxBackupSize) return FormatFailure(kCorrupt);
  std::string file(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  while (got < file.size()) {
    const ssize_t n = ::read(fd.get(), file.data() + got, file.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FormatFailure(kCorrupt);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that grew or shrank since the stat is judged by what was read.
  file.resize(got);
  return decode_backup(file, passphrase);
}

}  // namespace zedevared_uzo::privacy
