#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/fs.h"

#include "core/log.h"
#include "platform/unique_fd.h"

namespace zedevared_uzo::platform {

namespace {

Status fsync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::io("open " + dir.string(), errno));
  if (::fsync(fd.get()) != 0) return fail(AppError::io("fsync " + dir.string(), errno));
  return {};
}

// After the rename the new file is in place: a folder that cannot be
// flushed only leaves the rename less certain to survive a crash, so it is
// a warning, not a failed write.
void sync_directory_after_rename(const fs::path& path) {
  if (auto synced = fsync_directory(path.parent_path()); !synced) {
    log::get("zedevared_uzo::platform")
        ->warn("{} was written, but its folder could not be flushed: {}", path.string(), to_string(synced.error()));
  }
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(rng());
}

}  // namespace

Status write_all(int fd, const char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io("write " + path.string(), errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status write_new_private_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(AppError::io("create " + path.string(), errno));
  if (auto w = write_all(fd.get(), bytes.data(), bytes.size(), path); !w) {
    ::unlink(path.c_str());
    return w;
  }
  return {};
}

Status durable_write(const fs::path& path, std::string_view bytes) {
  // A short name of its own, not one made from the file's: a name near the
  // file system's limit leaves no room for more.
  const fs::path tmp = path.parent_path() / (".tmp-" + random_suffix());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(AppError::io("create " + tmp.string(), errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto w = write_all(fd.get(), bytes.data(), bytes.size(), tmp); !w) {
    cleanup();
    return w;
  }
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    cleanup();
    return fail(AppError::io("fsync " + tmp.string(), e));
  }
  ::close(fd.release());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    cleanup();
    return fail(AppError::io("rename " + path.string(), e));
  }
  sync_directory_after_rename(path);
  return {};
}

Status durable_write_via(const fs::path& path, const fs::path& temporary, std::string_view bytes) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(AppError::io("create " + temporary.string(), errno));
  // A leftover temporary keeps its old mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0) return fail(AppError::io("chmod " + temporary.string(), errno));
  RZ_CHECK(write_all(fd.get(), bytes.data(), bytes.size(), temporary));
  if (::fsync(fd.get()) != 0) return fail(AppError::io("fsync " + temporary.string(), errno));
  ::close(fd.release());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(AppError::io("rename " + path.string(), errno));
  sync_directory_after_rename(path);
  return {};
}

void secure_zero(void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  explicit_bzero(data, size);
}

void prefer_huge_pages(void* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (data == nullptr || last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

bool is_symlink(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !platform::is_symlink(path);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Status create_private_directories(const fs::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(AppError::io("create " + path.string(), ENOTDIR));
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    RZ_CHECK(create_private_directories(path.parent_path()));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(AppError::io("create " + path.string(), errno));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::io("open " + path.string(), errno));
  std::string out;
  // Sized once for a regular file: growing by doubling would copy a large
  // file several times and leave the copies behind in freed memory.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    out.reserve(static_cast<size_t>(st.st_size));
    prefer_huge_pages(out.data(), out.capacity());
  }
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io("read " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

Status overwrite_with_zeros(int fd, uint64_t size, const fs::path& path) {
  // Large blocks: a snapshot of hundreds of MiB is zeroed in a few hundred
  // writes rather than tens of thousands. Not const, so that the block lives
  // in zero-filled memory rather than in the program file; nothing writes it.
  static std::array<char, 1 << 20> zeros{};
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(AppError::io("seek " + path.string(), errno));
  for (uint64_t left = size; left > 0;) {
    const size_t block = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    RZ_CHECK(write_all(fd, zeros.data(), block, path));
    left -= block;
  }
  if (::fsync(fd) != 0) return fail(AppError::io("fsync " + path.string(), errno));
  return {};
}

Status remove_path_if_present(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};  // nothing there (links followed)
  // Only a file whose sole name this is gets zeroed: with other hard links the
  // content lives on under them, and zeroing would wipe it there too.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    // O_NOFOLLOW: a link swapped in since the lstat is refused, not followed.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1) {
      RZ_CHECK(overwrite_with_zeros(fd.get(), static_cast<uint64_t>(now.st_size), path));
    }
  }
  if (::unlink(path.c_str()) != 0) return fail(AppError::io("remove " + path.string(), errno));
  return {};
}

namespace {

// Reads the names of an open folder stream and closes it.
std::vector<std::string> read_names(DIR* stream) {
  // A read that fails on its own is tried again; one that keeps failing
  // ends the listing rather than looping on the same bad block.
  constexpr int kFailedReadsInARow = 8;
  std::vector<std::string> names;
  for (int failed = 0; failed < kFailedReadsInARow;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno == 0) break;  // the end
      ++failed;
      continue;
    }
    failed = 0;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> list_entry_names(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::nullopt;
  return read_names(stream);
}

std::vector<std::string> list_entry_names_at(int dir_fd) {
  const int copy = ::dup(dir_fd);
  if (copy < 0) return {};
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return {};
  }
  // The copy shares the position of `dir_fd`: start from the first entry.
  ::rewinddir(stream);
  return read_names(stream);
}

void rollback_moves(const std::vector<FileMove>& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    ::rename(it->aside.c_str(), it->live.c_str());
  }
}

Status sync_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::io("open " + path.string(), errno));
  if (::fsync(fd.get()) != 0) return fail(AppError::io("fsync " + path.string(), errno));
  return {};
}

Status sync_directory(const fs::path& dir) { return fsync_directory(dir); }

std::optional<size_t> longest_file_name(const fs::path& dir) {
  const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (longest <= 0) return std::nullopt;
  return static_cast<size_t>(longest);
}

Status durable_rename(const fs::path& from, const fs::path& to) {
  RZ_CHECK(sync_file(from));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(AppError::io("rename " + from.string(), errno));
  (void)fsync_directory(to.parent_path());
  return {};
}

std::optional<std::vector<SizedEntry>> list_directory_sizes(const fs::path& dir,
                                                            const std::function<bool(std::string_view)>& wanted) {
  auto names = list_entry_names(dir);
  if (!names) return std::nullopt;
  std::vector<SizedEntry> out;
  for (std::string& name : *names) {
    if (!wanted(name)) continue;
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) != 0) continue;
    out.push_back({std::move(name), static_cast<uint64_t>(st.st_size)});
  }
  return out;
}

Result<FileWriter> FileWriter::open(const fs::path& path, bool append) {
  // O_NOFOLLOW: a link planted at the path is refused, not written through.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(AppError::io("open " + path.string(), errno));
  return FileWriter(fd, path);
}

Result<FileWriter> FileWriter::create_new(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppError::io("create " + path.string(), errno));
  return FileWriter(fd, path);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileWriter::~FileWriter() { close(); }

Status FileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return fail(AppError::io("write " + path_.string(), EBADF));
  return write_all(fd_, bytes.data(), bytes.size(), path_);
}

Status FileWriter::sync() {
  if (fd_ < 0) return fail(AppError::io("fsync " + path_.string(), EBADF));
  if (::fsync(fd_) != 0) return fail(AppError::io("fsync " + path_.string(), errno));
  return {};
}

void FileWriter::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<PrivateTempDir> PrivateTempDir::create(const fs::path& parent, std::string_view prefix) {
  RZ_CHECK(create_private_directories(parent));
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(AppError::io("mkdtemp " + pattern, errno));
  return PrivateTempDir(fs::path(pattern));
}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace zedevared_uzo::platform
