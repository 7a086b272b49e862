#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace zedevared_uzo::db {

// The database key: 32 bytes, passed by value and never as text. Every copy
// overwrites its bytes with zeros when it goes away.
class DatabaseKey {
 public:
  static constexpr size_t kSize = 32;

  DatabaseKey() = default;
  explicit DatabaseKey(std::span<const unsigned char, kSize> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  ~DatabaseKey() { wipe(); }
  DatabaseKey(const DatabaseKey&) = default;
  DatabaseKey& operator=(const DatabaseKey&) = default;

  std::span<const unsigned char, kSize> bytes() const { return bytes_; }
  unsigned char* data() { return bytes_.data(); }
  void wipe() { platform::secure_zero(bytes_.data(), bytes_.size()); }

 private:
  std::array<unsigned char, kSize> bytes_{};
};

// Text that holds a secret (the raw key literal); overwritten with zeros when
// it goes away. Move-only, so no stray copy is left behind.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(size_t size) : text_(size, '\0') {}
  ~SecretText() { wipe(); }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.text_.clear();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string_view view() const { return text_; }
  char* data() { return text_.data(); }
  size_t size() const { return text_.size(); }

 private:
  void wipe() { platform::secure_zero(text_.data(), text_.size()); }
  std::string text_;  // always longer than the small-string buffer when it holds a secret
};

}  // namespace zedevared_uzo::db
