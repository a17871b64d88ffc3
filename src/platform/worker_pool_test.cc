#include "platform/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

#include "common/mutex.h"

namespace tovara {
namespace {

using namespace std::chrono_literals;

// Jobs that wait for a gate: the pool runs as many side by side as it may,
// the first ones submitted, and the rest once threads are free.
TEST(WorkerPool, RunsSideBySideUpToItsLimitThenInOrder) {
  WorkerPool pool("test-pool", 3);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  Mutex mu;
  std::vector<int> started;  // under mu
  for (int i = 0; i < 6; ++i) {
    Status submitted = pool.submit([&, i] {
      {
        MutexLock lock(mu);
        started.push_back(i);
      }
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      open.wait();
      --inside;
    });
    ASSERT_TRUE(submitted.ok()) << submitted.error().text();
  }
  // Three start; the others wait for a free thread.
  for (int i = 0; i < 500 && inside.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(inside.load(), 3);
  EXPECT_FALSE(pool.wait_idle(10ms));
  gate.set_value();
  ASSERT_TRUE(pool.wait_idle(10s));
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(pool.threads(), 3u);
  std::vector<int> first_three(started.begin(), started.begin() + 3);
  std::sort(first_three.begin(), first_three.end());
  EXPECT_EQ(first_three, (std::vector<int>{0, 1, 2}));
  // (They leave the queue in order, but three threads record their start
  // in whatever order they run.)
  std::vector<int> rest(started.begin() + 3, started.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int>{3, 4, 5}));
}

// With one thread, jobs run one at a time in the order submitted, on a
// thread named after the pool (as the system shows it).
TEST(WorkerPool, OneThreadRunsJobsOneAtATimeInOrder) {
  WorkerPool serial("test-serial", 1);
  std::vector<int> order;  // touched by the one worker only
  char name[16] = {};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(serial.submit([&order, i] { order.push_back(i); }).ok());
  ASSERT_TRUE(serial.submit([&name] { pthread_getname_np(pthread_self(), name, sizeof name); }).ok());
  ASSERT_TRUE(serial.wait_idle(10s));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_STREQ(name, "test-serial");
}

TEST(WorkerPool, IdleThreadsEndAndAThrowingJobIsSurvived) {
  WorkerPool pool("test-idle", 4, 20ms);
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("falhou"); }).ok());
  std::promise<int> done;
  ASSERT_TRUE(pool.submit([&] { done.set_value(7); }).ok());
  EXPECT_EQ(done.get_future().get(), 7);
  ASSERT_TRUE(pool.wait_idle(10s));
  for (int i = 0; i < 1000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.threads(), 0u);
  // Work after the threads ended starts a new one.
  std::promise<void> again;
  ASSERT_TRUE(pool.submit([&] { again.set_value(); }).ok());
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, DestructionLetsQueuedJobsFinish) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool("test-drain", 2);
    for (int i = 0; i < 20; ++i) {
      Status submitted = pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
      ASSERT_TRUE(submitted.ok()) << submitted.error().text();
    }
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace tovara
