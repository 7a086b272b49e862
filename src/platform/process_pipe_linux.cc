/*
 * Carries a child's standard output to the caller through a pipe, and sets the resource limits
 * that exec_child applies before exec. spawn_process_with_output_pipe hands the write end to
 * spawn_process and keeps the read end as an OutputPipe, whose read() feeds pieces to a callback
 * until end of file, the deadline or the callback's refusal.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/unique_fd.h"

namespace zedevared_uzo::platform {

int apply_child_limits(const SpawnOptions& options) {
  if (options.address_space_limit) {
    // Soft and hard limit are equal, so an unprivileged child cannot raise its own limit again.
    const rlimit limit{*options.address_space_limit, *options.address_space_limit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return errno;
  }
  if (options.cpu_seconds_limit) {
    // The soft limit sends SIGXCPU; one second later the hard limit kills.
    const rlimit limit{*options.cpu_seconds_limit, *options.cpu_seconds_limit + 1};
    if (::setrlimit(RLIMIT_CPU, &limit) != 0) return errno;
  }
  return 0;
}

OutputPipe::~OutputPipe() {
  if (fd_ >= 0) ::close(fd_);
}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor a second time.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The view given to `consume` points into a buffer that the next read overwrites, so it must copy
// what it keeps. The deadline is checked first: once it has passed, the answer is kTimedOut even
// with data waiting.
Result<OutputPipe::End> OutputPipe::read(std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool(std::string_view)>& consume) {
  static constexpr size_t kBufferSize = 1 << 16;
  auto buffer = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return End::kTimedOut;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left + 1, 1'000'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io("poll", errno));
    }
    // The capped poll may end before the deadline, so the top of the loop decides whether time is
    // up.
    if (ready == 0) continue;
    const ssize_t n = ::read(fd_, buffer.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(AppError::io("read", errno));
    }
    if (n == 0) return End::kEndOfFile;
    if (!consume(std::string_view(buffer.get(), static_cast<size_t>(n)))) return End::kStopped;
  }
}

Result<PipedChild> spawn_process_with_output_pipe(SpawnOptions options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io("pipe", errno));
  OutputPipe read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // `write_end` must stay open until spawn_process returns, since the forked child duplicates this
  // descriptor onto its standard output.
  options.stdout_descriptor = write_end.get();
  auto child = spawn_process(options);
  // On failure both pipe ends close with their owners.
  if (!child) return fail(std::move(child.error()));
  write_end.reset();  // the child holds the only write end now
  return PipedChild{std::move(*child), std::move(read_end)};
}

Result<fs::path> current_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(AppError::io("/proc/self/exe", error.value()));
  return path;
}

}  // namespace zedevared_uzo::platform
