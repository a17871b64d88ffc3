#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

namespace tovara {
namespace {

using namespace std::chrono_literals;

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::size_t this_thread_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// What the body sees of its thread: the name (cut to what the system
// keeps, or the starter's when none is given) and the stack asked for.
TEST(Thread, BodySeesItsNameAndStack) {
  struct Case {
    ThreadOptions options;
    std::string name;
    std::size_t at_least_stack;
  };
  const std::string starter = this_thread_name();
  const Case cases[] = {
      {{"tovara-test"}, "tovara-test", 0},
      {{"tovara-nome-comprido-demais"}, "tovara-nome-com", 0},
      {{"", 8 * 1024 * 1024}, starter, 8 * 1024 * 1024},
      {{"tovara-big", 64 * 1024 * 1024}, "tovara-big", 64 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    std::string name;
    std::size_t stack = 0;
    auto t = start_thread(c.options, [&] {
      name = this_thread_name();
      stack = this_thread_stack();
    });
    ASSERT_TRUE(t.ok()) << t.error().text();
    t->join();
    EXPECT_EQ(name, c.name);
    EXPECT_GE(stack, c.at_least_stack) << c.name;
    EXPECT_FALSE(t->joinable());
  }
}

// A Thread that goes asks its body to stop and waits for it: what the body
// did is done when the destructor returns. A moved Thread carries both.
TEST(Thread, GoingAsksTheBodyToStopAndJoinsIt) {
  std::atomic<bool> started{false};
  bool finished = false;  // read after the join only
  {
    auto t = start_thread({"tovara-test"}, [&](std::stop_token stop) {
      started = true;
      while (!stoppable_sleep(stop, 1h)) {
      }
      finished = true;
    });
    ASSERT_TRUE(t.ok()) << t.error().text();
    Thread moved = std::move(*t);
    EXPECT_FALSE(t->joinable());
    EXPECT_TRUE(moved.joinable());
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished);
}

// A detached thread runs its body to the end on its own; the body may own
// what cannot be copied.
TEST(Thread, DetachedThreadRunsAMoveOnlyBody) {
  std::promise<std::string> seen;
  auto owned = std::make_unique<int>(42);
  Status st = start_detached_thread({"tovara-solta"}, [&seen, owned = std::move(owned)] {
    seen.set_value(this_thread_name() + ":" + std::to_string(*owned));
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto answer = seen.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "tovara-solta:42");
}

// A stack no system gives: the thread is refused with the system's reason
// (the text std::thread gave), the body never runs and is not kept.
TEST(Thread, RefusedThreadIsAnErrorAndItsBodyIsDropped) {
  const ThreadOptions impossible{"tovara-test", std::numeric_limits<std::size_t>::max() / 2};
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> alive = owned;
  std::atomic<int> ran{0};
  auto joined = start_thread(impossible, [&ran, owned] { ++ran; });
  Status detached = start_detached_thread(impossible, [&ran, owned] { ++ran; });
  owned.reset();
  ASSERT_FALSE(joined.ok());
  ASSERT_FALSE(detached.ok());
  EXPECT_EQ(joined.error().text(), std::generic_category().message(EAGAIN));
  EXPECT_EQ(detached.error().text(), std::generic_category().message(EAGAIN));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(alive.expired());
}

TEST(Thread, StoppableSleepEndsAtTheTimeOrAtAStop) {
  std::stop_source never;
  EXPECT_FALSE(stoppable_sleep(never.get_token(), 1ms));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(stoppable_sleep(stop.get_token(), 1h));
}

}  // namespace
}  // namespace tovara
