/*
 * Opens, reads and measures regular files through a plain descriptor. The type is checked on the
 * open descriptor, so the file checked is the file read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_read.h"
#include "platform/unique_fd.h"

namespace zedevared_uzo::platform {

Result<RegularFile> RegularFile::open(const fs::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(AppError::io(path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io(path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io_message("not a regular file"));
  // The flag was needed only for the open, so it is cleared again for later reads. A failure here
  // is ignored.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Releasing hands the descriptor over; every earlier return lets UniqueFd close it.
  return RegularFile(fd.release());
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> RegularFile::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    // A read interrupted by a signal before any data arrived is simply repeated.
    if (errno != EINTR) return fail(AppError::io("read", errno));
  }
}

Result<uint64_t> RegularFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(AppError::io("fstat", errno));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace zedevared_uzo::platform
