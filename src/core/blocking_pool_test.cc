#include "core/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace zedevared_uzo {
namespace {

TEST(BlockingPoolTest, RunsJobsSideBySideAndReturnsResults) {
  BlockingPool pool(3);
  // Three jobs that each wait for the other two can only finish together.
  std::latch all_started(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(pool.submit([&all_started, i] {
      all_started.arrive_and_wait();
      return i * 10;
    }));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i].get(), i * 10);
}

TEST(BlockingPoolTest, DestructorRunsQueuedJobsFirst) {
  std::atomic<int> done = 0;
  {
    BlockingPool pool(1);
    for (int i = 0; i < 20; ++i) (void)pool.submit([&done] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace zedevared_uzo
