/*
 * Checks choose_mode against argument lists. Flags count only as whole, case-exact arguments
 * anywhere in the list, including the first, and --sync-once wins over --enforce-once in either
 * order.
 */
#include "app/modes.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

TEST(ChooseMode, WholeExactFlagsAnywhereAndSyncOnceWins) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{"tovara"}, Mode::kWindowed},
      {{"tovara", "--sync-once"}, Mode::kSyncOnce},
      {{"tovara", "--enforce-once", "--sync-once"}, Mode::kSyncOnce},
      {{"tovara", "--sync-once", "--enforce-once"}, Mode::kSyncOnce},
      {{"tovara", "--hidden", "--sync-once"}, Mode::kSyncOnce},
      {{"tovara", "x", "--enforce-once"}, Mode::kEnforceOnce},
      {{"tovara", "--SYNC-ONCE"}, Mode::kWindowed},
      {{"tovara", "sync-once"}, Mode::kWindowed},
      {{"tovara", "--sync-once=1"}, Mode::kWindowed},
      {{"tovara", "--hidden"}, Mode::kWindowed},
      {{"--enforce-once"}, Mode::kEnforceOnce},  // the program's own path counts too
  };
  // PrintToString puts the failing argument list into the failure message.
  for (const auto& c : cases) EXPECT_EQ(choose_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace tovara
