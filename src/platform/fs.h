#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zedevared_uzo::platform {

namespace fs = std::filesystem;

// Writes `bytes` to `path` so that readers see the old file or the whole new
// one, never a torn one: a temporary sibling (mode 0600, a short name of its
// own, ".tmp-<pid>-<random>") is written and fsync'd, renamed over `path`,
// and the directory is fsync'd. Once the rename has happened the new file is
// in place: a failed directory fsync is then a warning line in the log, and
// the write succeeds.
Status durable_write(const fs::path& path, std::string_view bytes);

// The same, through a temporary of a fixed name: `temporary` is opened
// without following links, created or truncated (mode 0600), written and
// fsync'd, renamed over `path`, and the directory is fsync'd (a failure of
// that last step is a warning line, as above). After a failure the temporary
// stays where it is; the next call truncates and reuses it. The error is an
// Io error carrying the failed call's errno.
Status durable_write_via(const fs::path& path, const fs::path& temporary, std::string_view bytes);

// Overwrites memory with zeros in a way the compiler cannot drop.
void secure_zero(void* data, size_t size);

// Asks for huge pages behind a large buffer that is about to be filled: a
// whole-file buffer of hundreds of MiB otherwise costs one page fault per
// 4 KiB when first written. A hint only; nothing happens for small buffers.
void prefer_huge_pages(void* data, size_t size);

// True when the path itself (links not followed) is a symbolic link; false
// when it is not or its attributes cannot be read.
bool is_symlink(const fs::path& path);

// An existing regular file (links followed) that is not itself a link.
bool is_plain_file(const fs::path& path);

// An existing regular file, links followed; false when it cannot be read.
bool is_file(const fs::path& path);

// Removes a file or a whole folder, ignoring failures: for leftovers whose
// removal is best effort.
void remove_quietly(const fs::path& path);

// Creates a directory and its missing parents with mode 0700 (existing ones
// keep their mode).
Status create_private_directories(const fs::path& path);

// Creates a new file with mode 0600 and writes `bytes` to it. Fails when the
// path already exists (a link included: links are never followed).
Status write_new_private_file(const fs::path& path, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const fs::path& path);

// Zero-and-delete of a plaintext leftover. Nothing there: success. A symbolic
// link is removed without touching its target; only a regular file is
// overwritten with zeros and flushed to the disk before it is deleted. A
// failed write or flush leaves the file and returns the error.
Status remove_path_if_present(const fs::path& path);

// Overwrites the first `size` bytes of the open file with zeros, from its
// start, and flushes them to the disk. `path` names the file in errors.
Status overwrite_with_zeros(int fd, uint64_t size, const fs::path& path);

// One file moved aside: where it lived and where it went.
struct FileMove {
  fs::path live;
  fs::path aside;
};

// Renames each `aside` back to its `live` path, last move first; a failed
// rename is skipped.
void rollback_moves(const std::vector<FileMove>& moves);

// Flushes a file's data to disk (opened read-only for the call).
Status sync_file(const fs::path& path);

// Flushes a directory's entries to disk.
Status sync_directory(const fs::path& dir);

// Moves a finished file into place so that it survives a crash under its new
// name: `from` is fsync'd, renamed over `to`, and the folder of `to` is
// fsync'd. The error is an Io error of the failed sync ("open"/"fsync <from>")
// or rename ("rename <from>"). Once the rename has happened the file is in
// place, so a failed folder sync is not reported.
Status durable_rename(const fs::path& from, const fs::path& to);

// The longest file name, in bytes, that the file system holding `dir` takes;
// none when it cannot be asked (no such folder, or no limit).
std::optional<size_t> longest_file_name(const fs::path& dir);

// The names in `dir` ("." and ".." left out), in listing order. An entry
// that cannot be read is skipped and the listing goes on; a read that keeps
// failing ends it. None when the directory cannot be opened. Links are
// followed for `dir` itself: callers that must not follow one check first.
std::optional<std::vector<std::string>> list_entry_names(const fs::path& dir);
// The same for an open folder descriptor, which stays open and usable; no
// names when it cannot be listed.
std::vector<std::string> list_entry_names_at(int dir_fd);

// One directory entry with the size of what it names (links followed).
struct SizedEntry {
  std::string name;
  uint64_t size = 0;
};

// The entries of `dir` whose names `wanted` accepts, in listing order, each
// with one status query (links followed); an entry whose status cannot be
// read is skipped. None when the directory cannot be listed.
std::optional<std::vector<SizedEntry>> list_directory_sizes(const fs::path& dir,
                                                            const std::function<bool(std::string_view)>& wanted);

// A file opened for writing: appended to, or truncated. Move-only; closes
// the file when dropped.
class FileWriter {
 public:
  // Creates the file (mode 0600) when absent. A symbolic link at the path is
  // refused, not followed.
  static Result<FileWriter> open(const fs::path& path, bool append);
  // Creates a new file (mode 0600); fails when anything, a link included, is
  // already there.
  static Result<FileWriter> create_new(const fs::path& path);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  Status write(std::string_view bytes);
  // Flushes the written data to disk.
  Status sync();
  void close();

 private:
  FileWriter(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
};

// A private folder made by mkdtemp (mode 0700) inside a parent folder, and
// removed with everything in it when the object goes away (errors ignored).
// Nobody else can plant links or files in it. Move-only.
class PrivateTempDir {
 public:
  // Creates `parent` (0700) when missing, then "<prefix>XXXXXX" in it.
  static Result<PrivateTempDir> create(const fs::path& parent, std::string_view prefix);
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const fs::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace zedevared_uzo::platform
