#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedevared_uzo::platform {

// Seals small secrets (the database key) so that only the current user can
// unseal them.
//
// Linux: a sealed blob is AES-256-GCM under a per-user wrapping key of 32
// random bytes. The wrapping key lives in the file kWrappingKeyFileName
// (mode 0600) inside a directory of mode 0700, both owned by the user; the
// caller chooses the directory. Before each use the directory and the file
// are checked (a real directory and a regular file, not links, owned by the
// effective user, no access for group or others, the file exactly 32 bytes);
// a store that fails a check is never used or repaired.
//
// Blob layout: version byte 1, 12-byte nonce, ciphertext (as long as the
// secret), 16-byte tag.
//
// Thread-safe; every call reads the wrapping key afresh.

// The store's name in the start-up diagnostic.
inline constexpr std::string_view kKeyStoreName = "linux-keyfile";
// The wrapping key's file name inside its directory.
inline constexpr std::string_view kWrappingKeyFileName = "key-wrapping.bin";

// Bytes that are overwritten with zeros when released. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  ~SecretBytes();
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::span<const unsigned char> bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

struct SealError {
  enum class Kind {
    kRefused,        // the blob cannot be unsealed, or sealing itself failed
    kStoreUnusable,  // the wrapping key's folder or file failed a check or an I/O call
  };
  Kind kind;
  std::string message;  // for kStoreUnusable: a text that names the path and the problem
};

// Seals `secret`. When the wrapping key does not exist yet it is created (and
// its directory, mode 0700); an existing one is never replaced.
std::expected<std::string, SealError> seal_for_user(const std::filesystem::path& wrapping_dir,
                                                    std::span<const unsigned char> secret);

// Unseals a blob made by seal_for_user. A missing wrapping key, a damaged or
// foreign blob and a failed authentication are kRefused; nothing is created.
std::expected<SecretBytes, SealError> unseal_for_user(const std::filesystem::path& wrapping_dir, std::string_view blob);

}  // namespace zedevared_uzo::platform
