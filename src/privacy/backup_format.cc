/*
 * Seals a database and its manifest into a password-protected file and reads one back, moving
 * blocks through AES-256-GCM under an Argon2id key. Writing runs from seal_backup_stream to
 * seal_stream, which emits header, ciphertext and tag in that order. Reading runs through
 * unseal_stream, which checks the header, derives the key and passes decrypted blocks to
 * PayloadReader. The tag must be accepted before PayloadReader::finish judges the payload, so a
 * wrong password is reported ahead of a bad layout. The in-memory functions wrap the same streams
 * with callbacks that append to a string.
 */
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
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace zedevared_uzo::privacy {

namespace {

// These texts leave through FormatFailure as they stand, and backup_error_code matches them
// exactly, so adding a word to one would turn it into the generic failure.
constexpr char kCorrupt[] = "corrupt_backup";
constexpr char kUnsupported[] = "unsupported_backup";
constexpr char kInvalidPassword[] = "invalid_password";
constexpr char kFailed[] = "backup_failed";
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Lowest byte first whatever the machine's own order: a uint16_t of 1 becomes 01 00.
template <class T>
void put_le(std::string& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
}

// The caller guarantees that offset + sizeof(T) bytes exist; nothing is checked here.
template <class T>
T get_le(std::string_view bytes, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Going through unsigned char stops sign extension: a byte of 0xee held in a signed char would
    // otherwise set every higher bit of the value.
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return static_cast<T>(value);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// AES-256-GCM over one payload under the derived key, the header's first 51
// bytes bound as associated data. The context holds the only copy of the key
// schedule and cleanses it when freed.
class PayloadCipher {
 public:
  // Gives back a context ready for payload bytes, or backup_failed. The key may be wiped once this
  // returns, since the context keeps its own schedule.
  static std::expected<PayloadCipher, std::string> start(bool encrypt, const db::DatabaseKey& key, std::string_view aad,
                                                         std::string_view nonce) {
    PayloadCipher cipher(encrypt);
    EVP_CIPHER_CTX* ctx = cipher.ctx_.get();
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    int ignored = 0;
    // The order is fixed by the EVP interface: choose the cipher, set the nonce length, then load
    // key and nonce together. The associated data goes in last, with a null output, and has to
    // precede the first payload byte.
    if (ctx == nullptr || init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        init(ctx, nullptr, nullptr, key.bytes().data(), bytes_of(nonce)) != 1 ||
        cipher.update_raw(nullptr, &ignored, aad) != 1) {
      return FormatFailure(kFailed);
    }
    return cipher;
  }

  // Turns `in` into as many bytes at `out`.
  bool update(std::string_view in, char* out) {
    int written = 0;
    // GCM gives one byte out for each byte in, so a different count is treated as a failure.
    return update_raw(reinterpret_cast<unsigned char*>(out), &written, in) == 1 &&
           static_cast<size_t>(written) == in.size();
  }

  // Call once, after the last update. The final step yields no ciphertext in GCM, so the tag array
  // merely serves as a valid output pointer before the real tag is fetched into it.
  bool seal(std::array<unsigned char, kTagSize>& tag) {
    int ignored = 0;
    return EVP_EncryptFinal_ex(ctx_.get(), tag.data(), &ignored) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
  }

  // True when the tag authenticates everything that went through.
  bool open(std::array<unsigned char, kTagSize>& tag) {
    int ignored = 0;
    // The expected tag has to be set before the final step, because that step does the comparison.
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx_.get(), nullptr, &ignored) == 1;
  }

 private:
  explicit PayloadCipher(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {}
  int update_raw(unsigned char* out, int* written, std::string_view in) {
    const auto update = encrypt_ ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    // The narrowing to int holds because callers pass the 51 bytes of associated data or at most
    // one block of 1 MiB.
    return update(ctx_.get(), out, written, bytes_of(in), static_cast<int>(in.size()));
  }

  CipherCtx ctx_;
  bool encrypt_;
};

// A block buffer for plaintext: overwritten with zeros when dropped.
class SecretBlock {
 public:
  explicit SecretBlock(size_t size) : bytes_(size) {}
  ~SecretBlock() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  // Without copies there is no second buffer of plaintext to wipe, and the vector keeps the size
  // it was built with, so growth leaves no old storage behind.
  SecretBlock(const SecretBlock&) = delete;
  SecretBlock& operator=(const SecretBlock&) = delete;
  char* data() { return bytes_.data(); }
  std::span<char> span(size_t size) { return std::span(bytes_.data(), std::min(size, bytes_.size())); }

 private:
  std::vector<char> bytes_;
};

// Reads until `into` is full or the source ends; answers how many bytes came.
std::expected<size_t, std::string> read_fully(const ReadBlock& read, std::span<char> into) {
  // A source may answer with less than was asked for, so short reads are joined: pieces of 70,001
  // bytes fill a 1 MiB block in 15 reads. A result smaller than `into` therefore means the source
  // has ended.
  size_t got = 0;
  while (got < into.size()) {
    auto n = read(into.subspan(got));
    if (!n) return FormatFailure(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The file for a payload whose first bytes are `head` and whose remaining
// `body_size` bytes `read` gives, handed to `write` block by block.
std::expected<void, std::string> seal_stream(std::string_view head, uint64_t body_size, const ReadBlock& read,
                                             const WriteBlock& write, std::string_view passphrase, const KdfCost& cost,
                                             const EncryptProgress& progress) {
  const uint64_t payload = head.size() + body_size;
  // One random draw covers both values. A fresh nonce matters because GCM loses its protection
  // when a key and nonce pair is used twice.
  unsigned char random[kSaltSize + kNonceSize];
  if (RAND_bytes(random, sizeof random) != 1) return FormatFailure(kFailed);
  const std::string_view salt(reinterpret_cast<const char*>(random), kSaltSize);
  const std::string_view nonce(reinterpret_cast<const char*>(random) + kSaltSize, kNonceSize);

  // The reader addresses these fields by fixed offsets: format at 9, costs at 11, 15 and 19, salt
  // at 23, nonce at 39, length at 51. Reordering or widening one means changing unseal_stream as
  // well.
  std::string header(kBackupMagic);
  put_le<uint16_t>(header, kBackupFormat);
  put_le<uint32_t>(header, cost.m_cost);
  put_le<uint32_t>(header, cost.t_cost);
  put_le<uint32_t>(header, cost.p_cost);
  header.append(salt);
  header.append(nonce);
  // The length counts the tag too, so it equals the file size minus the 59 header bytes. It lies
  // outside the associated data, and the reader compares it with the actual size instead.
  put_le<uint64_t>(header, payload + kTagSize);

  auto key = derive_backup_key(passphrase, salt, cost);
  if (!key) return FormatFailure(key.error());
  auto cipher = PayloadCipher::start(true, *key, std::string_view(header).substr(0, kAssociatedDataSize), nonce);
  // Wiped before the result is looked at, so the key is gone on the failure path as well.
  key->wipe();
  if (!cipher) return FormatFailure(cipher.error());
  // Nothing has been written up to here, so a failed derivation or cipher start leaves the output
  // empty.
  if (auto written = write(header); !written) return written;

  SecretBlock plain(kCryptBlock);
  // Ciphertext is not secret, so an ordinary vector does.
  std::vector<char> sealed(kCryptBlock);
  uint64_t done = 0;
  auto seal_block = [&](std::string_view bytes) -> std::expected<void, std::string> {
    if (!cipher->update(bytes, sealed.data())) return FormatFailure(kFailed);
    // Progress counts payload bytes encrypted, before they are written and without header or tag;
    // its last call reports done equal to the total if the payload is not empty.
    done += bytes.size();
    if (progress) progress(done, payload);
    return write(std::string_view(sealed.data(), bytes.size()));
  };
  // An empty head skips this loop, which is how seal_backup_payload passes its whole payload as
  // the body.
  for (size_t at = 0; at < head.size(); at += kCryptBlock) {
    if (auto ok = seal_block(head.substr(at, kCryptBlock)); !ok) return ok;
  }
  // The loop ends on an empty read, not on left reaching 0: the last round asks for one byte and
  // expects none.
  for (uint64_t left = body_size;;) {
    // One byte more than is left shows a source that grew.
    auto n = read_fully(read, plain.span(left < kCryptBlock ? left + 1 : kCryptBlock));
    if (!n) return FormatFailure(n.error());
    // With 3 bytes left the read asks for 4. Getting 4 means the source grew, and getting 0 means
    // it ended early. Either would make the lengths already written in the header and head untrue.
    if (*n > left || (*n == 0 && left > 0)) return FormatFailure("the database changed while it was being sealed");
    if (*n == 0) break;
    if (auto ok = seal_block(std::string_view(plain.data(), *n)); !ok) return ok;
    left -= *n;
  }
  std::array<unsigned char, kTagSize> tag{};
  if (!cipher->seal(tag)) return FormatFailure(kFailed);
  return write(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
}

// Any missing or mistyped member gives corrupt_backup, while unknown extra members are ignored.
// Whether the values suit this program is decided in PayloadReader::finish.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json || !json->is_object()) return FormatFailure(kCorrupt);
  auto reader = FieldReader::of(*json, "a manifest");
  if (!reader) return FormatFailure(kCorrupt);
  Manifest m;
  auto format = reader->required("format");
  // Bounded to 16 bits here and compared with the known format later: 2 passes and ends as
  // unsupported_backup, 70000 does not fit and is corrupt_backup.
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
  // The results are dereferenced below, so every one has to be checked first.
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

// The decrypted payload as it streams by: the head (manifest length,
// manifest, database length) is kept, the database bytes go on to the sink.
// Its layout is judged only in finish, after the tag has been checked
// (steps 8 to 12 of reading); until then a layout that does not add up only
// stops the bytes from reaching the sink.
class PayloadReader {
 public:
  PayloadReader(uint64_t size, const WriteBlock& database) : size_(size), database_(database) {
    // 12 is the 4-byte manifest length plus the 8-byte database length, the least a payload can
    // hold.
    if (size_ < 12) sound_ = false;
  }
  // The head is decrypted text as well, so it gets the same wiping as the block buffers.
  ~PayloadReader() { OPENSSL_cleanse(head_.data(), head_.size()); }

  // Blocks may split the head anywhere; what has arrived stays in head_ and the next call carries
  // on from there. An unsound layout still answers success, so that the caller goes on to the tag.
  // An error from here comes from the sink.
  std::expected<void, std::string> take(std::string_view plain) {
    while (!plain.empty() && sound_) {
      if (in_database_) {
        if (database_head_.size() < kDatabaseHead) {
          database_head_.append(plain.substr(0, kDatabaseHead - database_head_.size()));
        }
        // Once the head is complete the rest of the block goes out in one call. An empty sink
        // means the pass only verifies.
        return database_ ? database_(plain) : std::expected<void, std::string>();
      }
      // Two stages: first the 4 length bytes, then up to 12 + manifest length in total. For a
      // 200-byte manifest the second stage wants 212 - 4 = 208 bytes.
      const size_t want = (head_.size() < 4 ? 4 : 12 + manifest_length_) - head_.size();
      const size_t n = std::min(want, plain.size());
      head_.append(plain.substr(0, n));
      plain.remove_prefix(n);
      // The block ran out inside the current stage, so the length fields cannot be decoded yet.
      if (n < want) break;
      if (head_.size() == 4) {
        manifest_length_ = get_le<uint32_t>(head_, 0);
        // The sum is taken in 64 bits, so a length near the 32-bit limit cannot wrap past the
        // check.
        if (manifest_length_ + 12 > size_ || manifest_length_ > kMaxManifest) sound_ = false;
      } else {
        // The announced database length must equal what remains exactly: a 1,012-byte payload with
        // a 200-byte manifest has to announce 800.
        in_database_ = get_le<uint64_t>(head_, 4 + manifest_length_) == size_ - manifest_length_ - 12;
        sound_ = in_database_;
      }
    }
    return {};
  }

  // Call after the whole payload went through take and the tag was accepted; before that the
  // fields read here are unauthenticated.
  std::expected<BackupSummary, std::string> finish() const {
    if (size_ < 12) return FormatFailure(kCorrupt);
    // Repeats the test from take, which only stopped the stream there. Past it, head_ is known to
    // hold the complete manifest, so the substr below is in range.
    if (manifest_length_ + 12 > size_ || manifest_length_ > kMaxManifest) return FormatFailure(kCorrupt);
    auto manifest = parse_manifest(std::string_view(head_).substr(4, manifest_length_));
    if (!manifest) return FormatFailure(manifest.error());
    if (manifest->app != kAppName || manifest->includes_original_files || manifest->includes_model_weights) {
      return FormatFailure(kCorrupt);
    }
    if (!in_database_) return FormatFailure(kCorrupt);
    // Judged last, so unsupported_backup is reported only for a payload that is otherwise well
    // formed.
    if (manifest->format != kBackupFormat) return FormatFailure(kUnsupported);
    return BackupSummary{std::move(*manifest), size_ - manifest_length_ - 12, database_head_};
  }

 private:
  static constexpr size_t kDatabaseHead = 16;
  // Bounds how much unauthenticated data head_ collects in memory.
  static constexpr uint64_t kMaxManifest = 1 << 20;
  // Payload bytes without the tag.
  uint64_t size_;
  // A reference, so the sink must outlive the reader.
  const WriteBlock& database_;
  std::string head_;
  uint64_t manifest_length_ = 0;
  bool in_database_ = false;
  // Once false it stays false, and take drops whatever follows.
  bool sound_ = true;
  std::string database_head_;
};

// Reading steps 3 to 12 for a file of `file_size` bytes whose first 59 bytes
// are `header` and whose remaining bytes `read` gives.
std::expected<BackupSummary, std::string> unseal_stream(std::string_view header, uint64_t file_size,
                                                        const ReadBlock& read, std::string_view passphrase,
                                                        const WriteBlock& database) {
  // Callers have checked that the file has at least 80 bytes, so the subtractions of header and
  // tag size below cannot wrap and the payload has at least 5 bytes.
  if (header.substr(0, kBackupMagic.size()) != kBackupMagic) return FormatFailure(kCorrupt);
  // The format comes before the other fields, since their meaning depends on it.
  if (get_le<uint16_t>(header, 9) != kBackupFormat) return FormatFailure(kUnsupported);
  const KdfCost cost{get_le<uint32_t>(header, 11), get_le<uint32_t>(header, 15), get_le<uint32_t>(header, 19)};
  // The costs are read before anything is authenticated, so the bounds cap what a derivation may
  // spend: 262,144 KiB is 256 MiB. Costs too low for Argon2, such as zero passes, get through here
  // and fail in derive_backup_key with backup_failed.
  if (get_le<uint64_t>(header, 51) != file_size - kHeaderSize || cost.m_cost > 262'144 || cost.t_cost > 10 ||
      cost.p_cost < 1 || cost.p_cost > 4) {
    return FormatFailure(kCorrupt);
  }
  auto key = derive_backup_key(passphrase, header.substr(23, kSaltSize), cost);
  if (!key) return FormatFailure(key.error());
  // A wrong password starts the cipher just as well; it shows when the tag is checked.
  auto cipher = PayloadCipher::start(false, *key, header.substr(0, kAssociatedDataSize), header.substr(39, kNonceSize));
  key->wipe();
  if (!cipher) return FormatFailure(cipher.error());

  const uint64_t payload = file_size - kHeaderSize - kTagSize;
  PayloadReader reader(payload, database);
  std::vector<char> sealed(kCryptBlock);
  SecretBlock plain(kCryptBlock);
  for (uint64_t left = payload; left > 0;) {
    // Never asks beyond the payload, so the tag stays in the source for the read after the loop.
    auto n = read_fully(read, std::span(sealed.data(), std::min<uint64_t>(left, kCryptBlock)));
    if (!n) return FormatFailure(n.error());
    if (*n == 0) return FormatFailure(kCorrupt);  // the file shrank
    if (!cipher->update(std::string_view(sealed.data(), *n), plain.data())) return FormatFailure(kInvalidPassword);
    if (auto taken = reader.take(std::string_view(plain.data(), *n)); !taken) return FormatFailure(taken.error());
    left -= *n;
  }
  // One byte larger than the tag: 17 bytes arriving mean the file grew, fewer than 16 that it
  // shrank.
  std::array<unsigned char, kTagSize + 1> tail{};
  auto n = read_fully(read, std::span(reinterpret_cast<char*>(tail.data()), tail.size()));
  if (!n) return FormatFailure(n.error());
  if (*n != kTagSize) return FormatFailure(kCorrupt);  // the file shrank or grew
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(tail.begin(), kTagSize, tag.begin());
  // A wrong password and altered bytes look alike to GCM, so both give this code.
  if (!cipher->open(tag)) return FormatFailure(kInvalidPassword);
  return reader.finish();
}

// Reads from memory.
ReadBlock read_from(std::string_view bytes) {
  // The lambda advances its own copy of the view, so successive calls continue where the last one
  // stopped. The bytes themselves are not copied and must outlive it.
  return [bytes](std::span<char> into) mutable -> std::expected<size_t, std::string> {
    const size_t n = std::min(into.size(), bytes.size());
    std::copy_n(bytes.data(), n, into.data());
    bytes.remove_prefix(n);
    return n;
  };
}

// Reads from a file descriptor; a read error is "corrupt_backup".
ReadBlock read_from(int fd) {
  return [fd](std::span<char> into) -> std::expected<size_t, std::string> {
    for (;;) {
      // Reading moves the descriptor's own offset, which lets unseal_backup_file take the header
      // first and hand the same reader on for the payload. An interrupted call is repeated.
      const ssize_t n = ::read(fd, into.data(), into.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return FormatFailure(kCorrupt);
    }
  };
}

}  // namespace

// seal_backup_stream and encode_backup both measure this text, so the same manifest has to give
// the same length each time.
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

// Trimming serves this test alone. The key is derived from the passphrase as given, so a trailing
// space makes a different password.
bool is_blank_passphrase(std::string_view passphrase) { return trim_white_space(passphrase).empty(); }

std::expected<db::DatabaseKey, std::string> derive_backup_key(std::string_view passphrase, std::string_view salt,
                                                              const KdfCost& cost) {
  db::DatabaseKey key;
  // Argon2 takes passes before memory, the reverse of the order in KdfCost and in the header.
  const int rc = argon2id_hash_raw(cost.t_cost, cost.m_cost, cost.p_cost, passphrase.data(), passphrase.size(),
                                   salt.data(), salt.size(), key.data(), db::DatabaseKey::kSize);
  // Argon2 needs at least 8 KiB for each lane, so 16 KiB with 4 lanes is refused while 32 KiB is
  // accepted.
  if (rc != ARGON2_OK) return FormatFailure(kFailed);
  return key;
}

std::expected<void, std::string> seal_backup_stream(const Manifest& manifest, uint64_t database_size,
                                                    const ReadBlock& read, const WriteBlock& write,
                                                    std::string_view passphrase, const KdfCost& cost,
                                                    const EncryptProgress& progress) {
  const std::string manifest_text = manifest_json(manifest);
  const uint64_t payload = 4 + manifest_text.size() + 8 + database_size;
  // The same bound as in the readers, so no file is produced that they would refuse for its size.
  if (kHeaderSize + kTagSize + payload > kMaxBackupSize) {
    // The text has to begin with kTooLargeForBackup, because backup_error_code recognises it by
    // that prefix.
    return FormatFailure(std::string(kTooLargeForBackup) + " (" + std::to_string(database_size) +
                         " bytes; a backup holds at most " + std::to_string(kMaxBackupSize) + " bytes)");
  }
  std::string head;
  put_le<uint32_t>(head, static_cast<uint32_t>(manifest_text.size()));
  head += manifest_text;
  put_le<uint64_t>(head, database_size);
  return seal_stream(head, database_size, read, write, passphrase, cost, progress);
}

namespace {

// Collects a whole file in memory, sized up front.
std::expected<std::string, std::string> seal_in_memory(
    uint64_t file_size, const std::function<std::expected<void, std::string>(const WriteBlock&)>& seal) {
  std::string file;
  // Reserved before the huge-page request, which applies to the buffer at its present address;
  // appends within file_size do not move it.
  file.reserve(file_size);
  platform::prefer_huge_pages(file.data(), file.capacity());
  auto sealed = seal([&](std::string_view bytes) -> std::expected<void, std::string> {
    file.append(bytes);
    return {};
  });
  if (!sealed) return FormatFailure(sealed.error());
  return file;
}

}  // namespace

std::expected<std::string, std::string> encode_backup(const Manifest& manifest, std::string_view database,
                                                      std::string_view passphrase, const KdfCost& cost,
                                                      const EncryptProgress& progress) {
  const uint64_t size = kHeaderSize + kTagSize + 12 + manifest_json(manifest).size() + database.size();
  // The sum matches the one in seal_backup_stream (12 is 4 + 8), so the call below is certain to
  // be refused there before it touches the empty callbacks. It is made for the message text.
  if (size > kMaxBackupSize) {
    // Refused before anything is read or written.
    auto refused = seal_backup_stream(manifest, database.size(), {}, {}, passphrase, cost, progress);
    return FormatFailure(refused.error());
  }
  return seal_in_memory(size, [&](const WriteBlock& write) {
    return seal_backup_stream(manifest, database.size(), read_from(database), write, passphrase, cost, progress);
  });
}

// The payload goes in unexamined, with no size bound and no layout check, so the result may be a
// file that the readers refuse after decrypting it.
std::expected<std::string, std::string> seal_backup_payload(std::string_view payload, std::string_view passphrase,
                                                            const KdfCost& cost) {
  return seal_in_memory(kHeaderSize + payload.size() + kTagSize, [&](const WriteBlock& write) {
    return seal_stream({}, payload.size(), read_from(payload), write, passphrase, cost, {});
  });
}

namespace {

// Collects the database bytes of a read in memory.
std::expected<BackupContents, std::string> read_into_memory(
    uint64_t file_size, const std::function<std::expected<BackupSummary, std::string>(const WriteBlock&)>& read) {
  std::string database;
  // The file is larger than the database inside it, so while it keeps this size the appends do not
  // reallocate and leave an unwiped copy of the plaintext.
  database.reserve(file_size);
  platform::prefer_huge_pages(database.data(), database.capacity());
  auto summary = read([&](std::string_view bytes) -> std::expected<void, std::string> {
    database.append(bytes);
    return {};
  });
  if (!summary) {
    // Part of the database may already be here when the tag or a later check fails; it is wiped,
    // not handed out.
    OPENSSL_cleanse(database.data(), database.size());
    return FormatFailure(summary.error());
  }
  return BackupContents{std::move(summary->manifest), std::move(database)};
}

}  // namespace

std::expected<BackupContents, std::string> decode_backup(std::string_view file, std::string_view passphrase) {
  // Must precede the substr calls, which count on 59 header bytes being there.
  if (file.size() < kMinBackupSize || file.size() > kMaxBackupSize) return FormatFailure(kCorrupt);
  return read_into_memory(file.size(), [&](const WriteBlock& database) {
    return unseal_stream(file.substr(0, kHeaderSize), file.size(), read_from(file.substr(kHeaderSize)), passphrase,
                         database);
  });
}

std::expected<BackupSummary, std::string> unseal_backup_file(const std::filesystem::path& path,
                                                             std::string_view passphrase, const WriteBlock& database) {
  // Tested before the open, so a blank passphrase gives the same answer whether or not the file
  // exists.
  if (is_blank_passphrase(passphrase)) return FormatFailure("password_required");
  // O_NONBLOCK: opening a FIFO must not wait for a writer; only a regular
  // file is read at all.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // Kind and size come from the open descriptor, not the path, so they describe the very file that
  // is read even if the path is replaced meanwhile. A symbolic link is followed and judged by its
  // target.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FormatFailure(kCorrupt);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kMinBackupSize || size > kMaxBackupSize) return FormatFailure(kCorrupt);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const ReadBlock read = read_from(fd.get());
  std::array<char, kHeaderSize> header{};
  auto got = read_fully(read, header);
  if (!got || *got != header.size()) return FormatFailure(kCorrupt);
  // A file that grows or shrinks while it is read is judged by its size at
  // the start: the bytes then differ from what the header announced.
  return unseal_stream(std::string_view(header.data(), header.size()), size, read, passphrase, database);
}

std::expected<BackupContents, std::string> read_backup_file(const std::filesystem::path& path,
                                                            std::string_view passphrase) {
  // Repeated from unseal_backup_file so that the size query below does not touch the file either.
  if (is_blank_passphrase(passphrase)) return FormatFailure("password_required");
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is just a reservation hint: unknown reserves nothing, and an oversized file reserves
  // no more than the bound. unseal_backup_file makes its own checks.
  return read_into_memory(ec ? 0 : std::min<uint64_t>(size, kMaxBackupSize),
                          [&](const WriteBlock& database) { return unseal_backup_file(path, passphrase, database); });
}

}  // namespace zedevared_uzo::privacy
