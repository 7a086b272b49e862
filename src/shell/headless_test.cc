/*
 * Drives the headless shell through one full run: setup posts twenty tasks and asks to exit, and
 * the captured locals are checked once run_headless has returned.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/shell.h"

namespace zedevared_uzo::shell {
namespace {

TEST(HeadlessShellTest, RunsPostedWorkInOrderThenTheExitHookOffTheCallingThread) {
  std::vector<int> posted;
  std::thread::id exit_thread;
  bool exit_ran_after_posts = false;
  Hooks hooks;
  hooks.setup = [&](Shell& shell) -> Status {
    for (int i = 0; i < 20; ++i) shell.post([&posted, i] { posted.push_back(i); });
    shell.request_exit(7);
    shell.request_exit(9);  // the first request counts
    return {};
  };
  hooks.on_exit = [&] {
    exit_thread = std::this_thread::get_id();
    exit_ran_after_posts = posted.size() == 20;
  };
  EXPECT_EQ(run_headless(build_context(), hooks), 7);
  ASSERT_EQ(posted.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(posted[i], i);
  EXPECT_TRUE(exit_ran_after_posts);
  // A default id names no thread, so equality here would mean that the hook never ran.
  EXPECT_NE(exit_thread, std::thread::id());
  EXPECT_NE(exit_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace zedevared_uzo::shell
