#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <utility>

#include "core/result.h"

namespace zedevared_uzo::platform {

// Owns a file descriptor and closes it when it goes away. Linux layers only.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Writes every byte to an open descriptor (retrying short writes and EINTR);
// an Io error "write <path>" otherwise.
Status write_all(int fd, const char* data, size_t size, const std::filesystem::path& path);

}  // namespace zedevared_uzo::platform
