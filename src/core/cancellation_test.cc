/*
 * Tests cancellation from several threads: waking, callbacks that run once, dropped registrations,
 * and a WatchValue wait that a token can end early. Short sleeps let the waiting side block first,
 * and long timeouts keep a slow machine from failing the tests.
 */
#include "core/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/watch.h"

namespace zedevared_uzo {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, CancelWakesWaitersAndRunsCallbacksOnce) {
  CancellationToken token;
  std::atomic<int> calls = 0;
  auto registration = token.on_cancel([&] { ++calls; });
  // The copy shares the token's state, so cancelling the original wakes it. The result is true
  // even if the cancel comes before the wait.
  std::thread waiter([copy = token] { EXPECT_TRUE(copy.wait_for(5s)); });
  std::this_thread::sleep_for(10ms);
  token.cancel();
  token.cancel();
  waiter.join();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(calls, 1);
  // Registering after the fact runs at once.
  auto late = token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancellationTest, DroppedRegistrationIsNotCalledAndWaitTimesOut) {
  CancellationToken token;
  bool called = false;
  {
    auto registration = token.on_cancel([&] { called = true; });
  }
  EXPECT_FALSE(token.wait_for(5ms));
  token.cancel();
  EXPECT_FALSE(called);
}

TEST(WatchValueTest, WaitSeesLaterValueOrCancellation) {
  WatchValue<int> value(1);
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    value.set(0);
  });
  EXPECT_EQ(value.wait_until([](int v) { return v == 0; }, 5s), 0);
  setter.join();
  EXPECT_EQ(value.version(), 1u);

  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The value never becomes 7, so only the token can end this wait early; the value returned is
  // still the 0 set above.
  EXPECT_EQ(value.wait_until([](int v) { return v == 7; }, 60s, &token), 0);
  // Finishing in under half the timeout shows that cancellation ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceller.join();
}

}  // namespace
}  // namespace zedevared_uzo
