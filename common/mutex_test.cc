#include "common/mutex.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace tovara {
namespace {

using namespace std::chrono_literals;

// A queue handed from producers to one consumer: every item arrives once,
// in each producer's order, and the consumer sleeps while the queue is empty.
class Handoff {
 public:
  void put(int v) {
    {
      MutexLock lock(mu_);
      items_.push_back(v);
    }
    cv_.notify_one();
  }
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next item, or -1 once closed and drained.
  int take() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return -1;
    int v = items_.front();
    items_.pop_front();
    return v;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<int> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

TEST(CondVar, HandsEveryItemOverInEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  Handoff q;
  std::vector<int> got;
  std::jthread consumer([&] {
    for (int v; (v = q.take()) >= 0;) got.push_back(v);
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&q, p] {
        for (int i = 0; i < kEach; ++i) q.put(p * kEach + i);
      });
  }
  q.close();
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kEach));
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    int p = v / kEach;
    EXPECT_GT(v, last[p]) << "producer " << p << " out of order";
    last[p] = v;
  }
}

// The timed and stoppable waits: what they return when the predicate
// holds, when the time runs out, and when a stop is asked for; the mutex is
// held again after each (the analysis checks the writes that follow).
struct Flag {
  Mutex mu;
  CondVar cv;
  bool ready GUARDED_BY(mu) = false;

  void set(bool v) {
    {
      MutexLock lock(mu);
      ready = v;
    }
    cv.notify_all();
  }
};

TEST(CondVar, TimedAndStoppableWaitsReturnThePredicate) {
  Flag f;
  auto is_ready = [&]() REQUIRES(f.mu) { return f.ready; };
  {
    MutexLock lock(f.mu);
    EXPECT_FALSE(f.cv.wait_for(f.mu, 5ms, is_ready));
    EXPECT_FALSE(f.cv.wait_until(f.mu, std::chrono::steady_clock::now() + 5ms, is_ready));
    std::stop_source never;
    EXPECT_FALSE(f.cv.wait_for(f.mu, never.get_token(), 5ms, is_ready));
    f.ready = true;
    EXPECT_TRUE(f.cv.wait_for(f.mu, 1h, is_ready));
    f.ready = false;
  }

  // A stop asked for by another thread ends a wait that would last an hour.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  {
    MutexLock lock(f.mu);
    EXPECT_FALSE(f.cv.wait_for(f.mu, stop.get_token(), 1h, is_ready));
    EXPECT_TRUE(stop.stop_requested());
    // A predicate that already holds is true, stop or not.
    f.ready = true;
    EXPECT_TRUE(f.cv.wait_for(f.mu, stop.get_token(), 1h, is_ready));
    f.ready = false;
  }

  // A notification ends a wait whose deadline is far away.
  std::jthread setter([&] { f.set(true); });
  MutexLock lock(f.mu);
  EXPECT_TRUE(f.cv.wait_until(f.mu, std::chrono::steady_clock::now() + 1h, is_ready));
}

// unlock() lets another thread in and lock() takes the mutex back; the
// destructor then releases it once (and not at all after an unlock).
TEST(MutexLock, UnlocksEarlyAndLocksAgain) {
  Flag f;
  {
    MutexLock lock(f.mu);
    f.ready = true;
    lock.unlock();
    std::jthread other([&] { f.set(false); });
    other.join();
    lock.lock();
    EXPECT_FALSE(f.ready);
  }
  {
    MutexLock lock(f.mu);
    lock.unlock();
  }
  if (f.mu.try_lock()) f.mu.unlock();
  else ADD_FAILURE() << "the mutex is still held";
}

}  // namespace
}  // namespace tovara
