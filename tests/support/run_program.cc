/*
 * Spawns a program with its standard error on a pipe, collects what it writes until the pipe
 * closes, then reaps it and reports how it ended. An optional second thread waits for a file and
 * signals the program while the calling thread is still reading.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace zedevared_uzo::testing {

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, std::optional<std::filesystem::path> stop_when,
                          int stop_signal, bool merge_output) {
  int pipe_fds[2];
  // Both ends close on exec, so the program keeps only the copies that dup2 makes on descriptors 2
  // and 1.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  if (merge_output) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_s, which must not grow or go away before the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  std::thread stopper;
  if (stop_when) {
    stopper = std::thread([pid, file = *stop_when, stop_signal] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        // Stop early when the program has already ended.
        if (::kill(pid, 0) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The file is written during set-up; give the program a moment to finish it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(pid, stop_signal);
    });
  }
  ProgramResult result;
  char buf[4096];
  // End of file comes once no write end is open, hence the parent closes its own first. Reading
  // before waitpid keeps a program with much output from blocking on a full pipe.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.std_err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (stopper.joinable()) stopper.join();
  // A program killed by the signal keeps -1; one that catches it and exits gives its own status.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace zedevared_uzo::testing
