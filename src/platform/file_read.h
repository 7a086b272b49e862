#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/result.h"

namespace zedevared_uzo::platform {

namespace fs = std::filesystem;

// A regular file open for reading. Opening never blocks: a FIFO, a device or
// a directory (after following links) fails at once. Closed when it goes
// away. Not thread-safe.
class RegularFile {
 public:
  // Errors: Io with the system's reason ("<path>: <reason>"), or Io "not a
  // regular file".
  static Result<RegularFile> open(const fs::path& path);

  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Reads up to `size` bytes; 0 at the end of the file. Io errors.
  Result<size_t> read(char* buffer, size_t size);

  // The file's current length in bytes (it may still change). Io errors.
  Result<uint64_t> size() const;

  // The open descriptor, for libraries that read a file themselves.
  int descriptor() const { return fd_; }

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zedevared_uzo::platform
