/*
 * Encrypts small secrets with AES-256-GCM under a key kept in a per-user file, and decrypts them
 * again. Sealing and unsealing both get that key from load_wrapping_key, which checks the
 * directory, then opens and checks the file; only sealing lets it create what is missing. Nothing
 * is cached between calls, and key bytes are held in SecretBytes so that each return path wipes
 * them. Failures travel as SealError values, which separate an unusable store from a refused
 * operation.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/key_sealing.h"
#include "platform/unique_fd.h"

namespace zedevared_uzo::platform {

namespace {

// The key length AES-256 needs, and also the exact file size read_wrapping_key accepts.
constexpr size_t kWrappingKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Written as the first byte and compared on unsealing. With the nonce and tag it makes a fixed
// overhead of 1 + 12 + 16 = 29 bytes; changing any of these sizes makes existing blobs unreadable.
constexpr unsigned char kBlobVersion = 1;
// Binds a blob to its purpose: a blob of another program with the same
// wrapping key format would not authenticate here.
constexpr std::string_view kAssociatedData = "rizuzavov sealed secret v1";

// Lets the cipher context be freed on every return path, which also clears the key material inside
// it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

SealError refused(std::string message) { return {SealError::Kind::kRefused, std::move(message)}; }
SealError unusable(std::string message) { return {SealError::Kind::kStoreUnusable, std::move(message)}; }

std::string system_text(int error_number) { return std::strerror(error_number); }

// Falls back to EIO when the error is of another kind or carries no number, so a message never
// reports error 0 as the cause.
int error_number_of(const AppError& error) {
  const auto* io = error.as<AppError::Io>();
  return io != nullptr && io->error_number != 0 ? io->error_number : EIO;
}

// Group or others may do anything at all, or the owner is someone else.
std::optional<std::string> ownership_problem(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return std::string("belongs to another user");
  // The mask 077 keeps the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is
  // refused. 07777 drops the file type bits from the printed mode.
  if ((st.st_mode & 077) != 0) return fmt::format("is open to other users (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

// Checks the directory. Returns false (no error) when it does not exist.
std::expected<bool, SealError> check_directory(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a directory fails the S_ISDIR test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(
        unusable(fmt::format("could not inspect the key protection folder {}: {}", dir.string(), system_text(errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        unusable(fmt::format("the key protection folder {} is not a folder, so it was not used", dir.string())));
  }
  if (auto problem = ownership_problem(st)) {
    return std::unexpected(unusable(
        fmt::format("the key protection folder {} {}, so it was not used; it must be owned by this user with mode 0700",
                    dir.string(), *problem)));
  }
  return true;
}

// Reads the wrapping key. None (no error) when the file does not exist.
std::expected<std::optional<SecretBytes>, SealError> read_wrapping_key(const std::filesystem::path& file) {
  // With O_NOFOLLOW a link in the last path component fails with ELOOP. The later checks use fstat
  // on this descriptor, so the file checked is the file read, even if the name is replaced
  // meanwhile.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A success holding an empty optional: callers must tell apart an error, no key yet, and a
    // key.
    if (errno == ENOENT) return std::optional<SecretBytes>();
    if (errno == ELOOP) {
      return std::unexpected(
          unusable(fmt::format("the key protection file {} is a symbolic link, so it was not used", file.string())));
    }
    return std::unexpected(
        unusable(fmt::format("could not read the key protection file {}: {}", file.string(), system_text(errno))));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        unusable(fmt::format("could not read the key protection file {}: {}", file.string(), system_text(errno))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        unusable(fmt::format("the key protection file {} is not a regular file, so it was not used", file.string())));
  }
  if (auto problem = ownership_problem(st)) {
    return std::unexpected(unusable(
        fmt::format("the key protection file {} {}, so it was not used; it must be owned by this user with mode 0600",
                    file.string(), *problem)));
  }
  if (st.st_size != static_cast<off_t>(kWrappingKeySize)) {
    return std::unexpected(
        unusable(fmt::format("the key protection file {} is damaged (wrong size), so it was not used", file.string())));
  }
  SecretBytes key(kWrappingKeySize);
  size_t got = 0;
  // read() may deliver fewer bytes than asked, so the loop goes on until all 32 are in. An end of
  // file here means the file shrank after fstat; it is an error, as the rest of the key would
  // otherwise stay zero.
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(unusable(fmt::format("could not read the key protection file {}: {}", file.string(),
                                                  n < 0 ? system_text(errno) : "unexpected end of file")));
    }
    got += static_cast<size_t>(n);
  }
  return std::optional<SecretBytes>(std::move(key));
}

// Writes a new wrapping key without ever replacing one that exists: the
// bytes go to a private temporary that is linked to the final name (link
// fails when the name is taken).
std::expected<void, SealError> create_wrapping_key(const std::filesystem::path& dir,
                                                   const std::filesystem::path& file) {
  SecretBytes key(kWrappingKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected(refused("the secure random generator failed"));
  }
  // The temporary sits in the same directory because a hard link cannot cross file systems. The
  // process id is part of its name.
  const auto tmp = dir / fmt::format(".{}.tmp-{}", kWrappingKeyFileName, ::getpid());
  auto io_failure = [&](const char* what, int error_number) {
    return std::unexpected(unusable(
        fmt::format("could not {} the key protection file {}: {}", what, file.string(), system_text(error_number))));
  };
  ::unlink(tmp.c_str());
  {
    // O_EXCL insists on a new file, which is why a leftover of the same name is unlinked first.
    // The umask can only remove bits from 0600, so the result stays closed to others.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return io_failure("create", errno);
    size_t done = 0;
    while (done < key.size()) {
      const ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before unlink(), which may overwrite errno.
        const int e = errno;
        ::unlink(tmp.c_str());
        return io_failure("write", e);
      }
      done += static_cast<size_t>(n);
    }
    // The bytes are flushed before the final name exists, so that a crash does not leave that name
    // on an incomplete key.
    if (::fsync(fd.get()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return io_failure("write", e);
    }
  }
  const int linked = ::link(tmp.c_str(), file.c_str());
  const int link_error = errno;
  ::unlink(tmp.c_str());
  // EEXIST counts as success: another creator was first, its key stays and this one is dropped.
  if (linked != 0 && link_error != EEXIST) return io_failure("create", link_error);
  // Flushes the directory entry so the new name survives a crash. A failure here is not reported.
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.get() >= 0) ::fsync(d.get());
  return {};
}

// Returns a key only after the directory and file checks have passed. With `create` false a
// missing directory or file is kRefused and the disk is left as it was.
std::expected<SecretBytes, SealError> load_wrapping_key(const std::filesystem::path& dir, bool create) {
  auto dir_exists = check_directory(dir);
  if (!dir_exists) return std::unexpected(std::move(dir_exists.error()));
  const auto file = dir / kWrappingKeyFileName;
  if (!*dir_exists) {
    if (!create) return std::unexpected(refused("there is no wrapping key"));
    if (auto made = create_private_directories(dir); !made) {
      return std::unexpected(unusable(fmt::format("could not create the key protection folder {}: {}", dir.string(),
                                                  system_text(error_number_of(made.error())))));
    }
    // Re-check what is there now, whoever made it.
    auto again = check_directory(dir);
    // Only an error stops here. If the directory has vanished again, the read below finds no file
    // and create_wrapping_key then fails to open its temporary.
    if (!again) return std::unexpected(std::move(again.error()));
  }
  auto existing = read_wrapping_key(file);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  if (!create) return std::unexpected(refused("there is no wrapping key"));
  if (auto made = create_wrapping_key(dir, file); !made) return std::unexpected(std::move(made.error()));
  // The file is read back instead of using the generated bytes. After a lost race it holds the
  // other creator's key, and a blob sealed with the dropped one could never be opened.
  auto created = read_wrapping_key(file);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*created) return std::unexpected(unusable("the key protection file disappeared while it was created"));
  return std::move(**created);
}

}  // namespace

// A moved-from object holds an empty vector, so the wipe happens in the object that now owns the
// bytes.
SecretBytes::~SecretBytes() { secure_zero(bytes_.data(), bytes_.size()); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped first, because the vector's move assignment would release their
    // buffer as it is. Without the self-check, assigning an object to itself would erase its
    // secret.
    secure_zero(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

std::expected<std::string, SealError> seal_for_user(const std::filesystem::path& wrapping_dir,
                                                    std::span<const unsigned char> secret) {
  auto key = load_wrapping_key(wrapping_dir, true);
  if (!key) return std::unexpected(std::move(key.error()));
  // Each seal draws a new nonce, since GCM loses its protection when one repeats under the same
  // key. Sealing the same secret twice therefore gives different blobs.
  std::array<unsigned char, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected(refused("the secure random generator failed"));
  }
  // Allocated at full size, so the pointers into it stay valid. A 32-byte secret gives 61 bytes:
  // ciphertext from offset 13, tag from offset 45.
  std::string blob(1 + kNonceSize + secret.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  std::memcpy(out + 1, nonce.data(), nonce.size());
  unsigned char* cipher_text = out + 1 + kNonceSize;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The chain stops at the first failure and its order matters: cipher, nonce length, then key and
  // nonce. The associated data goes in with a null output, so it is authenticated but not stored.
  // GCM adds no padding, so the ciphertext is as long as the secret, and the tag exists only after
  // the final call.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher_text, &len, secret.data(), static_cast<int>(secret.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher_text + len, &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher_text + secret.size()) == 1;
  if (!ok) return std::unexpected(refused("the cipher failed"));
  return blob;
}

std::expected<SecretBytes, SealError> unseal_for_user(const std::filesystem::path& wrapping_dir,
                                                      std::string_view blob) {
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  // The size is tested first, so in[0] is not read from an empty blob. It also keeps the
  // subtraction for text_size from wrapping: 29 bytes give 0, an empty secret, and 61 give 32.
  if (blob.size() < 1 + kNonceSize + kTagSize || in[0] != kBlobVersion) {
    return std::unexpected(refused("the sealed blob is not one of ours"));
  }
  auto key = load_wrapping_key(wrapping_dir, false);
  if (!key) return std::unexpected(std::move(key.error()));
  const unsigned char* nonce = in + 1;
  const unsigned char* cipher_text = nonce + kNonceSize;
  const size_t text_size = blob.size() - 1 - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), cipher_text + text_size, kTagSize);

  SecretBytes plain(text_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // Mirrors the sealing steps with the same associated data. DecryptUpdate writes plaintext before
  // anything is verified; the final call compares the tag, so the tag must be set before it and
  // `plain` must not be used until it succeeds.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher_text, static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) == 1;
  // A wrong key and an altered blob look the same here. The unverified bytes in `plain` are wiped
  // by its destructor.
  if (!ok) return std::unexpected(refused("the sealed blob did not authenticate"));
  return plain;
}

}  // namespace zedevared_uzo::platform
