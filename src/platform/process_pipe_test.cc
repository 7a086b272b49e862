/*
 * Runs small shell scripts through spawn_process_with_output_pipe and checks what OutputPipe::read
 * delivers and how it ends: at end of file, at the deadline, or when the callback returns false.
 * It also has the shell print the limits it runs under.
 */
#include <gtest/gtest.h>

#include "platform/process.h"

namespace zedevared_uzo::platform {
namespace {

using std::chrono::steady_clock;

// A script that is still running ends with the returned PipedChild, whose process kills it on
// destruction.
PipedChild shell(const std::string& script, std::optional<uint64_t> memory = {}, std::optional<uint64_t> cpu = {}) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.address_space_limit = memory;
  options.cpu_seconds_limit = cpu;
  auto child = spawn_process_with_output_pipe(std::move(options));
  EXPECT_TRUE(child) << to_string(child.error());
  return std::move(*child);
}

TEST(OutputPipeTest, CarriesStandardOutputUntilTheChildCloses) {
  auto child = shell("printf hello; printf ' world' >&2");
  std::string got;
  auto end = child.output.read(steady_clock::now() + std::chrono::seconds(30), [&](std::string_view piece) {
    got += piece;
    return true;
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, OutputPipe::End::kEndOfFile);
  EXPECT_EQ(got, "hello");  // standard error does not reach the pipe
  auto status = child.process->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->to_text(), "exit code: 0");
}

TEST(OutputPipeTest, ChildRunsUnderTheLimitsAsked) {
  // The shell prints the address space in units of 1024 bytes, so 512 * 1024 * 1024 comes back as
  // 524288. The time is the soft limit of 7 seconds, not the hard limit of 8.
  auto child = shell("ulimit -v; ulimit -t", 512 * 1024 * 1024, 7);
  std::string got;
  ASSERT_TRUE(child.output.read(steady_clock::now() + std::chrono::seconds(30), [&](std::string_view piece) {
    got += piece;
    return true;
  }));
  EXPECT_EQ(got, "524288\n7\n");
}

TEST(OutputPipeTest, StopsAtTheDeadlineOrWhenTheReaderSaysSo) {
  // exec puts sleep in the shell's place, so the kill at the end of the test reaches sleep itself.
  // It keeps the pipe open without writing, which leaves the deadline as the only way out.
  auto silent = shell("exec sleep 30");
  auto end =
      silent.output.read(steady_clock::now() + std::chrono::milliseconds(100), [](std::string_view) { return true; });
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, OutputPipe::End::kTimedOut);

  // Output without end: the callback returns false on its third call, and read() must not call it
  // again.
  auto chatty = shell("yes");
  size_t pieces = 0;
  end = chatty.output.read(steady_clock::now() + std::chrono::seconds(30),
                           [&](std::string_view) { return ++pieces < 3; });
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, OutputPipe::End::kStopped);
  EXPECT_EQ(pieces, 3u);
}

}  // namespace
}  // namespace zedevared_uzo::platform
