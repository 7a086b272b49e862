/*
 * Starts child processes by fork and exec, follows them through pidfds, and also reads process
 * state from /proc, draws random bytes and finds loopback ports. A spawn goes from spawn_process
 * to the Launcher's thread, where spawn_on_launcher opens the descriptors, builds the strings,
 * forks, and learns over a close-on-exec pipe whether exec_child failed before the new program
 * ran. The ChildProcess it returns owns the pidfd. Its status_, set by try_wait on reaping, tells
 * kill, wait_for and the destructor that the pid may no longer be used.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <utility>

#include "core/serial_worker.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace zedevared_uzo::platform {

namespace {

// Takes the status of an ended child only, so whatever was not a signal is a normal exit: "exit 3"
// gives {false, 3}, a SIGKILL gives {true, 9}.
ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

// The one thread that forks every child. It lives as long as the process, so
// a child's parent-death signal fires only when the process itself ends.
class Launcher {
 public:
  static Launcher& instance() {
    // Never destroyed: children may still be spawned during static teardown.
    static Launcher* launcher = new Launcher();
    return *launcher;
  }

  // Runs `work` on the launcher thread and waits for its result.
  template <class F>
  auto run(F work) -> decltype(work()) {
    // The task also carries an exception thrown by `work` to the caller, where get() rethrows it.
    // `work` must not call run() itself, since it would wait for the thread it occupies.
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    // Never refused: the launcher is never stopped.
    worker_.submit([&task] { task(); });
    return result.get();
  }

 private:
  Launcher() = default;

  SerialWorker worker_{"rz-launcher"};
};

// Hands the errno to the parent as a raw int, small enough for the pipe to take in one piece.
// _exit skips the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void fail_child(int error_pipe, int error_number) {
  (void)!::write(error_pipe, &error_number, sizeof error_number);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(pid_t parent, int stdin_fd, int output_fd, int error_pipe, const char* program,
                             char* const* argv, char* const* envp, const SpawnOptions& options) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(error_pipe, errno);
  // The parent may have died before the signal was armed.
  if (::getppid() != parent) ::_exit(127);

  // Blocked and ignored signals survive exec, so without this reset the new program would inherit
  // the launcher thread's mask and the process's ignored signals.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    // The disposition of these two cannot be changed.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);
  }

  // dup2 leaves close-on-exec off on the copy, so 0, 1 and 2 survive exec although their sources
  // were opened with O_CLOEXEC.
  if (::dup2(stdin_fd, STDIN_FILENO) < 0) fail_child(error_pipe, errno);
  // Only standard output can be redirected to the caller's descriptor; standard error goes to the
  // output file either way.
  const int stdout_fd = options.stdout_descriptor >= 0 ? options.stdout_descriptor : output_fd;
  if (::dup2(stdout_fd, STDOUT_FILENO) < 0) fail_child(error_pipe, errno);
  if (::dup2(output_fd, STDERR_FILENO) < 0) fail_child(error_pipe, errno);
  // Every other descriptor closes at exec; the error pipe stays open until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for a kernel that refuses close_range: mark the numbers one by one, up to 65536
    // when sysconf gives no limit. For a number that is not open fcntl just fails.
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max_fd > 0 ? max_fd : 65536); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The limits persist across exec, and setting them last keeps the steps above from running under
  // them.
  if (const int e = apply_child_limits(options); e != 0) fail_child(error_pipe, e);
  ::execve(program, argv, envp);
  // execve returns only when it failed, for example with ENOENT for a missing program.
  fail_child(error_pipe, errno);
}

// Everything that allocates happens before the fork: the child of a process with several threads
// may find the heap locked by a thread that does not exist in it.
Result<std::unique_ptr<ChildProcess>> spawn_on_launcher(const SpawnOptions& options,
                                                        std::unique_ptr<ChildProcess> (*make)(int, int)) {
  UniqueFd stdin_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (stdin_fd.get() < 0) return fail(AppError::io("open /dev/null", errno));
  const fs::path output = options.output_file.empty() ? fs::path("/dev/null") : options.output_file;
  // Existing content is kept and appended to, a new file is readable by its owner only, and a
  // symbolic link as the last path component makes the open fail.
  UniqueFd output_fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (output_fd.get() < 0) return fail(AppError::io("open " + output.string(), errno));

  // argv and envp point into these strings, so each text vector must be complete before the
  // pointers are taken; growing it later would move the strings.
  std::vector<std::string> argv_text;
  argv_text.push_back(options.program.string());
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec makes this pipe the success signal: a working exec closes the child's write end,
  // and the parent reads end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(AppError::io("pipe", errno));
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(AppError::io("fork", errno));
  if (pid == 0) {
    exec_child(parent, stdin_fd.get(), output_fd.get(), pipe_write.get(), argv_text[0].c_str(), argv.data(),
               envp.data(), options);
  }
  // With the parent's own write end still open, the read below would never see end of file.
  pipe_write.reset();
  // The child is not reaped yet, so its pid still names it. The errno is saved because the read
  // below may overwrite it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int pidfd_error = errno;

  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(pipe_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  // Bytes in the pipe mean the child reported an errno and is exiting by itself, so it only needs
  // reaping. Without a pidfd a started child could not be followed, so it is killed first and then
  // reaped.
  if (n > 0 || pidfd < 0) {
    if (n <= 0) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    if (n > 0) return fail(AppError::io(options.program.string(), child_error));
    return fail(AppError::io("pidfd_open", pidfd_error));
  }
  return make(pid, pidfd);
}

std::string read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string ExitStatus::to_text() const { return (signaled ? "signal: " : "exit code: ") + std::to_string(value); }

// Splits at the first '=' only, so "A=b=c" becomes A with the value "b=c". Entries without '=' are
// dropped.
std::vector<EnvVar> current_environment() {
  std::vector<EnvVar> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// Blocks until the exec has gone through or failed, which is why a missing program is an error
// here and not an exit code. The wait also keeps `options` alive for the launcher thread.
Result<std::unique_ptr<ChildProcess>> spawn_process(const SpawnOptions& options) {
  return Launcher::instance().run([&options] {
    return spawn_on_launcher(
        options, [](int pid, int pidfd) { return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd)); });
  });
}

// Dropping a child that still runs kills it and waits up to two seconds to reap it. The pidfd
// closes last because both calls need it.
ChildProcess::~ChildProcess() {
  if (!status_) {
    (void)kill();
    (void)wait_for(std::chrono::seconds(2));
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // A reaped pid may be given to another process, so waitpid must not be called on it again.
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(AppError::io("waitpid", errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode_wait_status(status);
  return status_;
}

// Signals through the pidfd, which cannot hit a later process with the same pid. Success does not
// mean the child is reaped; wait_for or try_wait does that.
Status ChildProcess::kill() {
  if (status_) return {};
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
    const int e = errno;
    if (e == ESRCH) return {};  // ended, not yet reaped
    return fail(AppError::io("kill", e));
  }
  return {};
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto done = try_wait();
    // Checked before the time, so even a limit of zero notices a child that has already ended.
    if (!done || *done) return done;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    pollfd p{pidfd_, POLLIN, 0};
    // A pidfd turns readable when its process ends. `left` is rounded down, so 4.7 ms becomes 4
    // and the extra 1 makes poll sleep past the deadline instead of waking just short of it. The
    // cap keeps the value within int; longer waits go round the loop again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1'000'000)));
    if (r < 0 && errno != EINTR) return fail(AppError::io("poll", errno));
  }
}

std::optional<uint64_t> process_resident_bytes(int pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  // The newline ties the match to the start of a line, and the 7 below is the length of this
  // search text. "2048 kB" is read as 2048 and returned as 2097152 bytes.
  const size_t at = text.find("\nVmRSS:");
  if (at == std::string::npos) return std::nullopt;
  const uint64_t kib = std::strtoull(text.c_str() + at + 7, nullptr, 10);
  if (kib == 0) return std::nullopt;
  return kib * 1024;
}

bool process_is_alive(int pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so only the last ')'
  // surely ends it: in "42 (a) b) S 7" the state is the S two characters on. Zombies count as not
  // alive.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

Status fill_random(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // getrandom may give fewer bytes than asked for, so the loop goes on with the rest. A size of
    // 0 succeeds at once.
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io("getrandom", errno));
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

namespace {

// The ports the system hands out for port 0 and for outgoing connections
// (/proc/sys/net/ipv4/ip_local_port_range); Linux's own default when the file
// cannot be read.
std::pair<uint16_t, uint16_t> ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  unsigned high = 0;
  // The bounds are checked before the casts, which would otherwise cut a larger number to 16 bits.
  if (in >> low >> high && low >= 1 && low <= high && high <= 65535) {
    return {static_cast<uint16_t>(low), static_cast<uint16_t>(high)};
  }
  return {32768, 60999};
}

// Any free port the system gives a listener bound to port 0.
Result<uint16_t> port_from_system() {
  // The socket closes on return, so the port is free again but not reserved; the caller still has
  // to bind it.
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(AppError::io("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(AppError::io("bind 127.0.0.1:0", errno));
  }
  if (::listen(sock.get(), 128) != 0) return fail(AppError::io("listen", errno));
  socklen_t len = sizeof addr;
  // Replaces the 0 in `addr` with the port the system chose.
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(AppError::io("getsockname", errno));
  }
  return ntohs(addr.sin_port);
}

}  // namespace

Result<uint16_t> free_loopback_port() {
  // A port from the range the system hands out would be open to every other
  // program's port-0 listener and to every outgoing connection's local port
  // until the server binds it. Below that range (and above the ports of
  // common services) only a program naming that very port can take it.
  constexpr unsigned kLowest = 10000;
  constexpr int kTries = 64;
  const unsigned below = ephemeral_port_range().first;
  // Draws only when more than 1000 ports lie between the two bounds; otherwise, or after 64 taken
  // ports, the system chooses.
  if (below > kLowest + 1000) {
    for (int i = 0; i < kTries; ++i) {
      uint32_t draw = 0;
      RZ_CHECK(fill_random(&draw, sizeof draw));
      // With the range starting at 32768 the result lies in 10000 to 32767: a draw of 50000 gives
      // 10000 + 50000 % 22768 = 14464.
      const auto port = static_cast<uint16_t>(kLowest + draw % (below - kLowest));
      auto bindable = loopback_port_bindable(port);
      if (!bindable) return fail(std::move(bindable.error()));
      if (*bindable) return port;
    }
  }
  return port_from_system();
}

// Tests by binding and letting go again, so the answer holds for that moment only. Only an address
// in use means false; other bind failures are errors.
Result<bool> loopback_port_bindable(uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(AppError::io("socket", errno));
  // As a server binds: a connection of its own in TIME_WAIT does not hold the
  // port, another program's socket does.
  const int yes = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return fail(AppError::io("setsockopt SO_REUSEADDR", errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno == EADDRINUSE) return false;
  return fail(AppError::io("bind 127.0.0.1:" + std::to_string(port), errno));
}

int current_process_id() { return static_cast<int>(::getpid()); }

}  // namespace zedevared_uzo::platform
