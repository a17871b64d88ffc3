// The back-off of guessing, with the clock given: free failures, then waits
// that double up to the cap; attempts while waiting are not counted.
#include "throttle.h"

#include <gtest/gtest.h>

namespace tovara::service {
namespace {

TEST(Backoff, FreeFailuresThenDoublingWaitsUpToTheCap) {
  struct {
    std::int64_t failures, wait;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 4}, {9, 64}, {13, 900}, {40, 900}, {1000000, 900}};
  for (const auto& c : cases) EXPECT_EQ(backoff_seconds(c.failures, 3, 900), c.wait) << c.failures;
}

TEST(SourceThrottle, WaitsGrowAndASuccessGivesItsCountBack) {
  SourceThrottle t(3, 900);
  const std::int64_t t0 = 1000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.begin("a", t0)) << i;
  EXPECT_FALSE(t.begin("a", t0));      // waits 1 s after the third,
  EXPECT_FALSE(t.begin("a", t0 + 1));  // a whole second, whenever in t0 it began
  EXPECT_TRUE(t.begin("b", t0));       // another address is on its own
  EXPECT_TRUE(t.begin("a", t0 + 2));   // judged: the fourth failure
  EXPECT_FALSE(t.begin("a", t0 + 4));  // now 2 s
  EXPECT_TRUE(t.begin("a", t0 + 5));
  t.succeeded("a");                    // that one was right: back to four failures,
  EXPECT_FALSE(t.begin("a", t0 + 7));  // whose wait (2 s) runs from the last attempt
  EXPECT_TRUE(t.begin("a", t0 + 8));
}

}  // namespace
}  // namespace tovara::service
