/*
 * Exercises the worker with real threads: job order, the thread name, and the waiting done by
 * drain and stop. Promises hold a job in the running state where a test depends on it, and results
 * are read after a drain or stop has returned.
 */
#include "core/serial_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <stdexcept>
#include <vector>

namespace zedevared_uzo {
namespace {

using namespace std::chrono_literals;

TEST(SerialWorkerTest, RunsJobsInOrderOnItsNamedThread) {
  SerialWorker worker("test-worker-long-name");
  std::vector<int> seen;
  // The vector needs no lock: the single worker thread writes it, and drain() makes those writes
  // visible before the test reads them.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(worker.submit([&seen, i] { seen.push_back(i); }));
  // A job that throws does not end the worker.
  worker.submit([] { throw std::runtime_error("boom"); });
  std::string name;
  std::thread::id id;
  worker.submit([&] {
    // Room for 15 characters and the terminator, which is why the name is expected as
    // test-worker-lon.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    id = std::this_thread::get_id();
  });
  worker.drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(name, "test-worker-lon");
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(SerialWorkerTest, DrainWaitsForTheRunningJob) {
  SerialWorker worker("drain-test");
  std::promise<void> started;
  std::promise<void> gate;
  bool finished = false;
  worker.submit([&] {
    started.set_value();
    gate.get_future().wait();
    finished = true;
  });
  // Makes sure the job has left the queue, so that drain() is tested against a running job.
  started.get_future().wait();
  auto drained = std::async(std::launch::async, [&] { worker.drain(); });
  // Only a negative check: a drain that returned early fails here.
  EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  drained.wait();
  EXPECT_TRUE(finished);
}

TEST(SerialWorkerTest, StopRunsWhatIsQueuedAndRefusesLaterJobs) {
  std::vector<int> seen;
  SerialWorker worker("stop-test");
  std::promise<void> gate;
  // Occupies the only thread, so the five jobs below queue up behind it. The outcome is the same
  // whether the gate opens before or after stop() takes effect.
  worker.submit([&] { gate.get_future().wait(); });
  for (int i = 0; i < 5; ++i) worker.submit([&seen, i] { seen.push_back(i); });
  auto stopped = std::async(std::launch::async, [&] { worker.stop(); });
  gate.set_value();
  stopped.wait();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));

  bool ran = false;
  EXPECT_FALSE(worker.submit([&ran] { ran = true; }));
  worker.drain();  // nothing is pending: returns at once
  worker.stop();   // idempotent
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zedevared_uzo
