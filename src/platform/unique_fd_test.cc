#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace tovara {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnScopeExitResetAndMoveAssign) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fa(a);
    UniqueFd fb(b);
    fa = std::move(fb);  // a is closed, b now owned by fa
    EXPECT_FALSE(is_open(a));
    EXPECT_FALSE(fb.valid());
    EXPECT_EQ(fa.get(), b);
    UniqueFd moved(std::move(fa));
    EXPECT_FALSE(fa);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(is_open(b));
  }
  EXPECT_FALSE(is_open(b));
}

TEST(UniqueFdTest, ReleaseKeepsTheDescriptorOpenAndCloseReportsItsResult) {
  UniqueFd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f);
  int raw = f.release();
  EXPECT_FALSE(f);
  EXPECT_TRUE(is_open(raw));
  f.reset(raw);
  EXPECT_EQ(f.close(), 0);
  EXPECT_FALSE(f);
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(f.close(), 0);  // nothing held: nothing to close

  // A descriptor that is no longer open: close reports the failure.
  UniqueFd stale(raw);
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tovara
