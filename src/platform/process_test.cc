/*
 * Tests spawning with real programs: exit statuses, the environment and descriptors a child
 * receives, failed starts, killing, and the ties between a child's life and that of its parent.
 * Most tests let the child write to a file in a TempDir and read it back after the wait. One test
 * runs this same test binary again as a helper, so that a whole parent process can be killed. The
 * last ones check random bytes and the choice of loopback ports.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/loopback_server.h"
#include "support/test_profile.h"

namespace zedevared_uzo::platform {
namespace {

using namespace std::chrono_literals;
using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;

// Runs a shell command as a child with its output in a file; returns the
// output and the exit status.
std::pair<std::string, ExitStatus> run_shell(const TempDir& dir, const std::string& command,
                                             std::vector<EnvVar> env = {{"PATH", "/usr/bin:/bin"}}) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", command};
  options.environment = std::move(env);
  // The file is opened for appending, so a second call with the same `dir` returns the first
  // call's output as well.
  options.output_file = dir / "out.txt";
  auto child = spawn_process(options);
  EXPECT_TRUE(child) << (child ? "" : to_string(child.error()));
  if (!child) return {};
  auto status = (*child)->wait_for(20s);
  EXPECT_TRUE(status && *status);
  // A wait that failed or timed out has already been reported above; the default status only keeps
  // the caller going.
  return {read_text(dir / "out.txt"), status && *status ? **status : ExitStatus{}};
}

// Polls by pid because the process need not be a child of this one. A zombie counts as gone, so
// nobody has to have reaped it.
bool wait_until_gone(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_is_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ProcessTest, ReportsExitCodesAndSignalsAsText) {
  TempDir dir;
  EXPECT_EQ(run_shell(dir, "exit 3").second.to_text(), "exit code: 3");
  EXPECT_EQ(run_shell(dir, "exit 0").second.to_text(), "exit code: 0");
  // $$ is the shell's own pid, so the shell dies by the signal and does not return an exit code.
  EXPECT_EQ(run_shell(dir, "kill -9 $$").second.to_text(), "signal: 9");
}

TEST(ProcessTest, ChildGetsExactlyTheGivenEnvironment) {
  TempDir dir;
  SpawnOptions options;
  // Started directly, not through a shell, which could add variables of its own.
  options.program = "/usr/bin/env";
  options.environment = {{"A", "1"}, {"B", "two words"}};
  options.output_file = dir / "out.txt";
  auto child = spawn_process(options);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->wait_for(20s));
  EXPECT_EQ(read_text(dir / "out.txt"), "A=1\nB=two words\n");
}

TEST(ProcessTest, ChildInheritsOnlyStandardDescriptorsAndReadsNullInput) {
  TempDir dir;
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int leaked = ::fcntl(::open("/dev/zero", O_RDONLY), F_DUPFD, 100);
  ASSERT_GE(leaked, 100);
  // Lists the descriptors from inside the child. The echo shows that standard error ends up in the
  // same file as standard output.
  auto [out, status] = run_shell(dir, "readlink /proc/self/fd/0; ls /proc/self/fd; echo to-stderr >&2");
  ::close(leaked);
  EXPECT_EQ(status.to_text(), "exit code: 0");
  EXPECT_NE(out.find("/dev/null\n"), std::string::npos) << out;
  // The number is at least 100, so it cannot be mistaken for one of the low descriptors that ls
  // lists.
  EXPECT_EQ(out.find(std::to_string(leaked)), std::string::npos) << out;
  EXPECT_NE(out.find("to-stderr\n"), std::string::npos) << out;
}

TEST(ProcessTest, MissingProgramFailsToSpawn) {
  TempDir dir;
  SpawnOptions options;
  options.program = dir / "no-such-program";
  auto child = spawn_process(options);
  ASSERT_FALSE(child);
  const auto* io = child.error().as<AppError::Io>();
  ASSERT_NE(io, nullptr);
  // The errno of the failed exec in the child, brought back through the error pipe.
  EXPECT_EQ(io->error_number, ENOENT);
}

TEST(ProcessTest, KillWaitAndDropEndTheChild) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"300"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child);
  auto running = (*child)->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  // The outer star unwraps the Result; the optional inside must be empty because the time ran out
  // first.
  EXPECT_FALSE(*(*child)->wait_for(50ms));
  ASSERT_TRUE((*child)->kill());
  auto ended = (*child)->wait_for(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->to_text(), "signal: 9");
  // The status is known by now, so kill() returns without sending a signal.
  EXPECT_TRUE((*child)->kill());  // already ended: still a success

  auto second = spawn_process(options);
  ASSERT_TRUE(second);
  // Read now, since the object is gone after the reset.
  const int pid = (*second)->pid();
  EXPECT_TRUE(process_is_alive(pid));
  EXPECT_TRUE(process_resident_bytes(pid).has_value());
  // Destroys the ChildProcess, whose destructor has to kill and reap the child.
  second->reset();
  EXPECT_TRUE(wait_until_gone(pid, 10s));
  // A reaped process has no status file left in /proc, so there is no size to report.
  EXPECT_FALSE(process_resident_bytes(pid).has_value());
}

TEST(ProcessTest, ChildOutlivesTheThreadThatAskedForIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread worker([&] {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"300"};
    auto spawned = spawn_process(options);
    ASSERT_TRUE(spawned);
    // Moved out so that the child's owner outlives the thread; otherwise the destructor would kill
    // the child here.
    child = std::move(*spawned);
  });
  worker.join();
  ASSERT_NE(child, nullptr);
  // A parent-death signal tied to the worker would have fired at its exit.
  auto status = child->wait_for(300ms);
  ASSERT_TRUE(status);
  // An empty optional: the child is still running after 300 ms.
  EXPECT_FALSE(*status);
}

// Helper mode of the next test: started as a child of the test, it starts a
// grandchild, writes the grandchild's id and waits to be killed.
TEST(ProcessHelper, StartsAGrandchildAndWaits) {
  const char* pid_file = std::getenv("RZ_PROCESS_HELPER_PID_FILE");
  // In a normal run of all tests the variable is not set and this one is skipped.
  if (pid_file == nullptr) GTEST_SKIP() << "runs only as the helper of ChildDiesWithAKilledParent";
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"300"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child);
  // Written under another name and then renamed, so the waiting test never sees the file without
  // its complete content.
  testing::write_text(std::string(pid_file) + ".tmp", std::to_string((*child)->pid()));
  std::filesystem::rename(std::string(pid_file) + ".tmp", pid_file);
  // Keeps `child` in scope; returning would destroy it and kill the grandchild before the test
  // can.
  std::this_thread::sleep_for(300s);
}

TEST(ProcessTest, ChildDiesWithAKilledParent) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  SpawnOptions options;
  // The path of this test binary, which runs again with only the helper test selected.
  options.program = std::filesystem::read_symlink("/proc/self/exe");
  options.args = {"--gtest_filter=ProcessHelper.StartsAGrandchildAndWaits"};
  // The helper gets the full environment of this process plus the variable that switches it on.
  options.environment = current_environment();
  options.environment.emplace_back("RZ_PROCESS_HELPER_PID_FILE", pid_file.string());
  options.output_file = dir / "helper.log";
  auto helper = spawn_process(options);
  ASSERT_TRUE(helper);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // If the file never came, the helper's log says why.
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << read_text(dir / "helper.log");
  const int grandchild = std::stoi(read_text(pid_file));
  ASSERT_TRUE(process_is_alive(grandchild));

  // SIGKILL lets no destructor run in the helper, so only the parent-death signal can end the
  // grandchild.
  ASSERT_TRUE((*helper)->kill());  // kill -9 of the "application"
  ASSERT_TRUE((*helper)->wait_for(10s));
  // The grandchild is not a child of this test, so it cannot be waited for, only watched by its
  // pid.
  EXPECT_TRUE(wait_until_gone(grandchild, 10s)) << "the grandchild outlived its killed parent";
}

TEST(ProcessTest, RandomBytesAndLoopbackPorts) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(fill_random(a.data(), a.size()));
  ASSERT_TRUE(fill_random(b.data(), b.size()));
  // Two equal draws of 32 random bytes are practically impossible, so equality would mean the
  // buffers were not filled.
  EXPECT_NE(a, b);
  // Below the ports the system hands out to port-0 listeners and outgoing
  // connections, which could take it before its server binds it.
  unsigned ephemeral_low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  for (int i = 0; i < 20; ++i) {
    auto port = free_loopback_port();
    ASSERT_TRUE(port) << to_string(port.error());
    EXPECT_GT(*port, 0);
    // The same threshold as in free_loopback_port, 10000 + 1000. At or below it the system chooses
    // the port, which then may lie inside its own range.
    if (ephemeral_low > 11000) {
      EXPECT_LT(*port, ephemeral_low);
    }
  }
}

// A port held by a listener, even one that shares its port, cannot be bound
// by a server that does not share; once released it can.
TEST(ProcessTest, APortHeldByAListenerIsNotBindable) {
  // The listener is still open during the first check, so the bind must report the address as in
  // use even with SO_REUSEADDR set.
  zedevared_uzo::testing::LoopbackServer holder;
  const auto port = static_cast<uint16_t>(holder.start());
  auto held = loopback_port_bindable(port);
  // A port in use is an answer, not an error, so the Result itself must hold a value in both
  // checks.
  ASSERT_TRUE(held) << to_string(held.error());
  EXPECT_FALSE(*held);
  holder.stop();
  auto released = loopback_port_bindable(port);
  ASSERT_TRUE(released) << to_string(released.error());
  EXPECT_TRUE(*released);
}

}  // namespace
}  // namespace zedevared_uzo::platform
