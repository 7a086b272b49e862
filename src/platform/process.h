#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zedevared_uzo::platform {

namespace fs = std::filesystem;

// How a child process ended: an exit code, or the signal that killed it.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the signal number when signaled

  // "exit code: N" or "signal: N".
  std::string to_text() const;
};

// One environment variable, name and value as raw bytes.
using EnvVar = std::pair<std::string, std::string>;

// The program's own environment, in its order.
std::vector<EnvVar> current_environment();

struct SpawnOptions {
  fs::path program;                 // run as given, no PATH search
  std::vector<std::string> args;    // without the program name
  std::vector<EnvVar> environment;  // the child's whole environment
  // Standard output and standard error both go to this file (opened for
  // writing, created when missing, not truncated); standard input is
  // /dev/null. Empty: both go to /dev/null.
  fs::path output_file;
  // Limits the child sets on itself just before it runs the program (none:
  // inherited): its address space in bytes, and its processor time in
  // seconds (past it the child gets SIGXCPU, then SIGKILL).
  std::optional<uint64_t> address_space_limit;
  std::optional<uint64_t> cpu_seconds_limit;
  // When set, the child's standard output (standard error still goes to
  // output_file). Set by spawn_process_with_output_pipe.
  int stdout_descriptor = -1;
};

// A child process started by spawn_process. Dropping the handle of a child
// that still runs kills it (SIGKILL) and reaps it. Not thread-safe: callers
// serialise access to one handle.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Non-blocking exit check: the exit status once the process has ended (it
  // is reaped then, and the status kept), none while it runs. Fails when the
  // system cannot tell.
  Result<std::optional<ExitStatus>> try_wait();

  // The status seen by an earlier exit check, without asking the system.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // Sends SIGKILL. A process that has already ended counts as killed.
  Status kill();

  // Waits for the process to end, at most `limit`, and reaps it. None when
  // the limit passed first.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

 private:
  friend Result<std::unique_ptr<ChildProcess>> spawn_process(const SpawnOptions& options);
  ChildProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  int pid_;
  int pidfd_;
  std::optional<ExitStatus> status_;
};

// Starts a program as a child of this process. The fork happens on one
// long-lived launcher thread, whatever thread calls, because the child's
// parent-death signal (SIGKILL) follows the thread that forked it: the child
// dies with this process, never with a worker thread. The child inherits no
// descriptor other than its standard input, output and error, runs with
// default signal handling and an empty signal mask, and is checked to still
// have this process as its parent before it runs the program.
// Errors: the program cannot be run (the system's reason is the message of an
// Io error), or the output file cannot be opened. Thread-safe.
Result<std::unique_ptr<ChildProcess>> spawn_process(const SpawnOptions& options);

// The read end of a pipe whose write end is a child's standard output.
// Closed when it goes away. Not thread-safe.
class OutputPipe {
 public:
  explicit OutputPipe(int fd = -1) : fd_(fd) {}
  ~OutputPipe();
  OutputPipe(OutputPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OutputPipe& operator=(OutputPipe&& other) noexcept;
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  enum class End { kEndOfFile, kStopped, kTimedOut };
  // Hands what arrives to `consume`, piece by piece, until the writer closes
  // the pipe (kEndOfFile), `consume` returns false (kStopped) or the deadline
  // passes (kTimedOut). Fails with an Io error when reading fails.
  Result<End> read(std::chrono::steady_clock::time_point deadline,
                   const std::function<bool(std::string_view)>& consume);

 private:
  int fd_;
};

struct PipedChild {
  std::unique_ptr<ChildProcess> process;
  OutputPipe output;
};

// spawn_process with the child's standard output going into a new pipe,
// whose read end comes back. The write end is held by the child alone, so
// end of file means the child (and anything it passed the pipe to) closed it.
Result<PipedChild> spawn_process_with_output_pipe(SpawnOptions options);

// The path of the running executable.
Result<fs::path> current_executable();

// The resident memory (VmRSS of /proc/<pid>/status) of a process in bytes;
// none when the process is gone or reports no figure.
std::optional<uint64_t> process_resident_bytes(int pid);

// Whether a process with this id exists and has not ended (a zombie counts as
// ended). For tests and diagnostics.
bool process_is_alive(int pid);

// Fills the buffer from the system's random generator (getrandom). Fails with
// an Io error when the generator does not answer.
Status fill_random(void* buffer, size_t size);

// A free TCP port on 127.0.0.1, found by binding it and closing the socket
// again: a random one below the range the system hands out for port 0 and
// outgoing connections (so neither can take it before its server binds it),
// else one the system gives for port 0. Io errors.
Result<uint16_t> free_loopback_port();

// Whether 127.0.0.1:`port` can be bound now by a listener that does not share
// ports: false when another socket holds the port (a listener on it, or a
// socket bound to it). Io errors for any other failure.
Result<bool> loopback_port_bindable(uint16_t port);

// This process's id.
int current_process_id();

}  // namespace zedevared_uzo::platform
