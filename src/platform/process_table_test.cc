/*
 * Checks the status parser on fixed texts, the table reader on the running test process, and the
 * descendant walk on a small made-up tree that contains a cycle.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace zedevared_uzo::platform {
namespace {

TEST(ProcessTableTest, ParsesStatusText) {
  // The extra blanks before 2048 check that leading tabs and spaces are skipped.
  auto entry = parse_proc_status(42, "Name:\tWebKitWebProces\nUmask:\t0022\nState:\tS\nPPid:\t7\nVmRSS:\t  2048 kB\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, 42);
  EXPECT_EQ(entry->parent_pid, 7);
  EXPECT_EQ(entry->name, "WebKitWebProces");
  EXPECT_EQ(entry->rss_bytes, 2048u * 1024);

  // A text without a VmRSS line still parses and only leaves the memory size empty.
  auto kernel_thread = parse_proc_status(2, "Name:\tkthreadd\nPPid:\t0\n");
  ASSERT_TRUE(kernel_thread);
  EXPECT_EQ(kernel_thread->rss_bytes, std::nullopt);
  EXPECT_FALSE(parse_proc_status(3, "garbage"));
}

TEST(ProcessTableTest, ReadsThisProcessAndWalksDescendants) {
  const auto table = read_process_table();
  // The one process sure to be in the live table is the test itself, and getppid gives its parent
  // to compare with.
  const auto self = std::find_if(table.begin(), table.end(), [](const auto& e) { return e.pid == ::getpid(); });
  ASSERT_NE(self, table.end());
  EXPECT_GT(self->rss_bytes.value_or(0), 0u);
  EXPECT_EQ(self->parent_pid, ::getppid());

  // 1 has the children 2 and 4, and 2 has the child 3. 5 and 6 name each other as parent and are
  // cut off from the rest.
  const std::vector<ProcessEntry> tree = {{1, 0, "init", 1}, {2, 1, "a", 1},    {3, 2, "b", 1},
                                          {4, 1, "c", 1},    {5, 6, "loop", 1}, {6, 5, "loop", 1}};
  auto below = descendants_of(tree, 2);
  EXPECT_EQ(below, std::vector<int>{3});
  below = descendants_of(tree, 1);
  // Sorted because the order of the walk is not fixed.
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(descendants_of(tree, 5), std::vector<int>{6});  // a cycle ends
}

}  // namespace
}  // namespace zedevared_uzo::platform
