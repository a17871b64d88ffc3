/*
 * Checks the candidate order, the resource folder derivation, and that find_shipped_rclone returns
 * the earliest existing candidate as files appear in a temporary tree.
 */
#include "app/window/shipped_rclone.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovara {
namespace {

TEST(ShippedRclone, CandidatesInOrderAndTheFirstPresentWins) {
  using V = std::vector<std::filesystem::path>;
  // Resource-folder candidates come first, then the executable's folder; an empty argument drops
  // its pair.
  EXPECT_EQ(shipped_rclone_candidates("/opt/share/tovara", "/opt/bin"),
            (V{"/opt/share/tovara/resources/rclone", "/opt/share/tovara/rclone", "/opt/bin/rclone",
               "/opt/bin/resources/rclone"}));
  EXPECT_EQ(shipped_rclone_candidates("", "/opt/bin"), (V{"/opt/bin/rclone", "/opt/bin/resources/rclone"}));
  EXPECT_EQ(shipped_rclone_candidates("/r", ""), (V{"/r/resources/rclone", "/r/rclone"}));
  EXPECT_EQ(resource_dir_for("/opt/tovara/bin"), "/opt/tovara/share/tovara");

  test::TempDir tmp;
  auto res = tmp.make_dir("share/tovara");
  auto bin = tmp.make_dir("bin");
  EXPECT_EQ(find_shipped_rclone(res, bin), std::nullopt);
  // Files are added from the last candidate towards the first, so each step shows an earlier
  // candidate taking over.
  tmp.write_file("bin/resources/rclone", "");
  EXPECT_EQ(find_shipped_rclone(res, bin), bin / "resources" / "rclone");
  tmp.write_file("bin/rclone", "");
  EXPECT_EQ(find_shipped_rclone(res, bin), bin / "rclone");
  // A directory at an earlier candidate does not displace the file already found.
  tmp.make_dir("share/tovara/rclone");  // a folder is no program
  EXPECT_EQ(find_shipped_rclone(res, bin), bin / "rclone");
  tmp.write_file("share/tovara/resources/rclone", "");
  EXPECT_EQ(find_shipped_rclone(res, bin), res / "resources" / "rclone");
}

}  // namespace
}  // namespace tovara
