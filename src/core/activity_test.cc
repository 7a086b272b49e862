#include "core/activity.h"

#include <gtest/gtest.h>

#include "core/task_registry.h"

namespace zedevared_uzo {
namespace {

TEST(ActivityTrackerTest, ChatAndEmbeddingKeepApartOnlyWithoutForce) {
  auto tracker = ActivityTracker::create();
  {
    auto chat = tracker->acquire_chat_slot(false);
    ASSERT_TRUE(chat);
    EXPECT_FALSE(tracker->try_acquire_embedding_slot(false));
    EXPECT_EQ(tracker->active_embedding_count(), 0u);
    auto forced = tracker->try_acquire_embedding_slot(true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(tracker->active_embedding_count(), 1u);
  }
  EXPECT_EQ(tracker->active_chat_count(), 0u);
  EXPECT_EQ(tracker->active_embedding_count(), 0u);

  auto e1 = tracker->try_acquire_embedding_slot(false);
  auto e2 = tracker->try_acquire_embedding_slot(false);
  EXPECT_EQ(tracker->active_embedding_count(), 2u);
  auto busy = tracker->acquire_chat_slot(false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(to_string(busy.error()), "embedding_busy: Document indexing is still using memory.");

  tracker->record_stop_result(true);
  busy = tracker->acquire_chat_slot(false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(to_string(busy.error()), "process_cleanup_failed: The previous model process did not exit.");
  auto forced = tracker->acquire_chat_slot(true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(tracker->active_chat_count(), 1u);

  e1.reset();
  e2.reset();
  busy = tracker->acquire_chat_slot(false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is_coded("process_cleanup_failed"));
  tracker->record_stop_result(false);
  EXPECT_TRUE(tracker->acquire_chat_slot(false));
}

TEST(TaskRegistryTest, OneTaskPerKeyCancelledByKey) {
  TaskRegistry registry;
  EXPECT_FALSE(registry.cancel_by_key("c1"));
  EXPECT_FALSE(registry.is_busy());
  {
    auto first = registry.register_task("c1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(registry.register_task("c1"));
    EXPECT_TRUE(registry.register_task("C1"));  // keys are exact texts
    EXPECT_TRUE(registry.is_busy());
    EXPECT_TRUE(registry.cancel_by_key("c1"));
    EXPECT_TRUE(registry.cancel_by_key("c1"));  // still registered until the task ends
    EXPECT_TRUE(first->token().is_cancelled());
    EXPECT_FALSE(registry.register_task("c1"));
  }
  EXPECT_FALSE(registry.is_busy());
  auto again = registry.register_task("c1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->token().is_cancelled());
}

// A stop that finds no task is held for the key's next task, which it stops
// from the start only when that task's request came before the stop.
TEST(TaskRegistryTest, AStopThatFindsNoTaskIsHeldForTheOneRequestedBeforeIt) {
  TaskRegistry registry;
  EXPECT_FALSE(registry.cancel_or_hold("c1", 5));
  EXPECT_FALSE(registry.cancel_or_hold("c2", 5));
  {
    auto requested_before = registry.register_task("c1", 4);
    ASSERT_TRUE(requested_before);
    EXPECT_TRUE(requested_before->token().is_cancelled());
  }
  auto next = registry.register_task("c1", 6);  // the held stop was used
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->token().is_cancelled());
  // Requested after the stop: the stop was for an earlier task, and is gone.
  auto requested_after = registry.register_task("c2", 6);
  ASSERT_TRUE(requested_after);
  EXPECT_FALSE(requested_after->token().is_cancelled());
  EXPECT_TRUE(registry.cancel_or_hold("c2", 7));
  EXPECT_TRUE(requested_after->token().is_cancelled());
  // A task registered without a place comes after every stop.
  EXPECT_FALSE(registry.cancel_or_hold("c3", 9));
  auto unplaced = registry.register_task("c3");
  ASSERT_TRUE(unplaced);
  EXPECT_FALSE(unplaced->token().is_cancelled());
}

}  // namespace
}  // namespace zedevared_uzo
