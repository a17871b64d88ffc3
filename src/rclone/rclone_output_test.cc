#include "rclone/rclone_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace tovara {
namespace {

// Standard error of real rclone 1.75 runs (bisync on local folders), escapes
// and all, as rclone wrote them into a pipe.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOVARA_SOURCE_DIR) + "/src/rclone/testdata/rclone_output/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return strip_escapes(ss.str());
}

TEST(StripEscapes, RemovesColoursAndOtherSequences) {
  EXPECT_EQ(strip_escapes("- \x1b[36mPath1\x1b[0m    \x1b[35m\x1b[32mQueue copy to\x1b[0m Path2\x1b[0m - b/x"),
            "- Path1    Queue copy to Path2 - b/x");
  EXPECT_EQ(strip_escapes("a\x1b]0;title\x07"
                          "b\x1b]8;;u\x1b\\c"),
            "abc");
  EXPECT_EQ(strip_escapes("\x1b(Bok\x1b=\x1b"), "ok");
  EXPECT_EQ(strip_escapes("plain ação"), "plain ação");
}

TEST(RcloneFixtures, HoldNoEscapesOnceCleaned) {
  for (const char* f :
       {"bisync_changes.txt", "bisync_conflict.txt", "dryrun_changes.txt", "bisync_no_listings.txt",
        "bisync_no_common_file.txt", "bisync_equal_both_sides.txt", "bisync_two_conflicts_one_equal.txt"})
    EXPECT_EQ(fixture(f).find('\x1b'), std::string::npos) << f;
}

TEST(ProgressPercent, ReadsBothStatisticsForms) {
  struct Case {
    std::string line;
    std::optional<uint32_t> pct;
  } cases[] = {
      {"Transferred: 1.5 MiB / 3 MiB, 50%, 1 MiB/s, ETA 1s", 50},
      {"Transferred: x% 7%", 7},
      {"Transferred:   \t  0 B / 0 B, -, 0 B/s, ETA -", std::nullopt},
      {"2026/12/16 06:14:52 INFO  :     1.027 MiB / 2.861 MiB, 36%, 0 B/s, ETA -", 36},
      {"2026/12/16 06:14:54 INFO  :     2.861 MiB / 2.861 MiB, 100%, 1.013 MiB/s, ETA 0s", 100},
      {"2026/12/16 06:14:45 INFO  :           0 B / 0 B, -, 0 B/s, ETA -", std::nullopt},
      {"2026/12/16 06:14:45 INFO  : a, ETA 5%.txt: Copied (new)", std::nullopt},
      {"2026/12/16 06:14:45 INFO  : 50% done", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.line), c.pct) << c.line;

  std::vector<uint32_t> seen;
  const std::string progress = fixture("bisync_progress.txt");  // the lines are views into it
  for (auto line : split_lines(progress))
    if (auto p = progress_percent(line)) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<uint32_t>{36, 71, 100}));
}

TEST(CountChanges, CountsChangedFileLinesOnce) {
  EXPECT_TRUE(reports_file_change("x: Copied (new)"));
  EXPECT_FALSE(reports_file_change("Copied x"));
  EXPECT_EQ(count_changes("a: Copied and b: Deleted\nc: Moved (server-side)\nd: Updated\nnothing\n"), 3u);
  EXPECT_EQ(count_changes(fixture("bisync_changes.txt")), 3u);
  EXPECT_EQ(count_changes(fixture("bisync_conflict.txt")), 5u);
  EXPECT_EQ(count_changes(fixture("bisync_deletes.txt")), 2u);
  EXPECT_EQ(count_changes(fixture("bisync_resync.txt")), 3u);
}

TEST(ConflictLines, OneLinePerConflictingFileOfRealRuns) {
  struct Case {
    const char* file;
    std::vector<std::string> files;  // the conflicting files, in order
  } cases[] = {
      {"bisync_conflict.txt", {"f1.txt"}},
      // Two files differ on both sides, a third was changed alike on both.
      {"bisync_two_conflicts_one_equal.txt", {"p1.txt", "p2.txt"}},
      // Changed alike on both sides: checked, found equal, no conflict.
      {"bisync_equal_both_sides.txt", {}},
      // New files on both sides, one of them "my conflict notes.txt".
      {"bisync_no_common_file.txt", {}},
      {"bisync_changes.txt", {}},
  };
  for (const auto& c : cases) {
    auto lines = conflict_lines(fixture(c.file), "sp1");
    ASSERT_EQ(lines.size(), c.files.size()) << c.file << "\n" << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind("[sp1] 2026/", 0), 0u) << lines[i];
      EXPECT_TRUE(lines[i].ends_with("New or changed in both paths       - " + c.files[i])) << lines[i];
    }
  }
}

TEST(ConflictLines, CapAndTrim) {
  std::string many;
  for (int i = 0; i < 60; ++i)
    many += "  - WARNING  New or changed in both paths - f" + std::to_string(i) +
            "  \n- Path1    Renaming Path1 copy - a/f.conflict1\n- Path2    Renaming Path2 copy - b/f.conflict2\n";
  auto capped = conflict_lines(many, "s");
  ASSERT_EQ(capped.size(), 50u);
  EXPECT_EQ(capped[0], "[s] - WARNING  New or changed in both paths - f0");
  EXPECT_EQ(capped[49], "[s] - WARNING  New or changed in both paths - f49");
  // A renaming without a file reported on both sides is not one.
  EXPECT_TRUE(conflict_lines("- Path1    Renaming Path1 copy - a/f.conflict1\n", "s").empty());
}

TEST(LastLines, LastFirst) {
  EXPECT_EQ(last_lines("a\nb\nc\nd\ne\n", 4), (std::vector<std::string>{"e", "d", "c", "b"}));
  EXPECT_EQ(last_lines("a\n\n", 4), (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(last_lines("", 4).empty());
  auto tail = last_lines(fixture("bisync_no_listings.txt"), 4);
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_NE(tail[0].find("Failed to bisync: bisync aborted"), std::string::npos);
}

TEST(CountPreview, CountsRealDryRuns) {
  struct Case {
    const char* file;
    PreviewCounts want;
  } cases[] = {
      // Two files new or changed here, one there: no deletion, although the
      // per-side summaries say "0 deleted".
      {"dryrun_changes.txt", {2, 1, 0}},
      {"dryrun_delete.txt", {0, 0, 1}},
      {"dryrun_delete_tree.txt", {0, 0, 2}},
      // Stopped by the safety check before queueing: the detected deletions.
      {"dryrun_safety_abort.txt", {0, 0, 2}},
      {"bisync_resync.txt", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(count_preview(fixture(c.file)), c.want) << c.file;
}

TEST(CountPreview, LineRules) {
  EXPECT_EQ(count_preview("QUEUE COPY TO PATH2 and copy to path1\n"), (PreviewCounts{1, 0, 0}));
  EXPECT_EQ(count_preview("Applying changes\nqueue copy to path2 - b/x\nQueue delete - a/y\n"),
            (PreviewCounts{1, 0, 1}));
  EXPECT_EQ(count_preview("Path1:    2 changes:    1 new,    1 modified,    0 deleted\n"
                          "Do queued deletes on - Path2\nDeleted: 1 (files), 0 (dirs)\n"),
            (PreviewCounts{0, 0, 0}));
  // Deleted on both sides: detected, nothing left to queue.
  EXPECT_EQ(count_preview("- Path1 File was deleted - x\n- Path2 File was deleted - x\nApplying changes\n"),
            (PreviewCounts{0, 0, 0}));
}

}  // namespace
}  // namespace tovara

namespace tovara {
namespace {

std::string safety_fixture(const std::string& name) {
  std::ifstream in(std::string(TOVARA_SOURCE_DIR) + "/src/rclone/testdata/rclone_output/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return strip_escapes(ss.str());
}

// Real runs stopped by bisync's safety checks: which deletions are another
// computer's conflict renames, and what allowance lets exactly them through.
TEST(SafetyAbort, ReadsWhatStoppedTheRun) {
  struct Case {
    const char* fixture;
    bool all_changed, too_many;
    uint32_t needed, deletions, renames;
  };
  const Case cases[] = {
      // plano.txt renamed into plano.txt.conflict1/2 at the NAS; 1 of 2.
      {"bisync_conflict_renames_elsewhere.txt", false, true, 50, 1, 1},
      // The same beside a real deletion of x.txt: 2 of 3.
      {"bisync_conflict_renames_and_a_deletion.txt", false, true, 67, 2, 1},
      // The only file of the space edited.
      {"bisync_all_changed.txt", true, false, 0, 0, 0},
      {"bisync_changes.txt", false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    SafetyAbort a = read_safety_abort(safety_fixture(c.fixture));
    EXPECT_EQ(a.all_changed, c.all_changed);
    EXPECT_EQ(a.too_many_deletes, c.too_many);
    EXPECT_EQ(a.max_delete_needed, c.needed);
    EXPECT_EQ(a.deletions, c.deletions);
    EXPECT_EQ(a.conflict_renames, c.renames);
  }

  // A conflict copy counts on its own side only, and only in rclone's form.
  const std::string lines =
      "INFO  : - Path2    File was deleted          - a b.txt\n"
      "INFO  : - Path1    File is new               - a b.txt.conflict1\n"
      "INFO  : - Path2    File is new               - a b.txt.conflictX\n"
      "INFO  : - Path1    File was deleted          - c.txt\n"
      "INFO  : - Path1    File is new               - c.txt.conflict12\n"
      "ERROR : Safety abort: too many deletes (>0%, 1 of 1000) on Path2 \"r/\". Run with --force if desired.\n";
  SafetyAbort a = read_safety_abort(lines);
  EXPECT_EQ(a.deletions, 2u);
  EXPECT_EQ(a.conflict_renames, 1u);
  EXPECT_EQ(a.max_delete_needed, 1u);
}

TEST(NoSpace, SaysWhichSideIsFull) {
  EXPECT_EQ(no_space_side(safety_fixture("bisync_local_disk_full.txt")), RunSide::kLocal);
  EXPECT_EQ(no_space_side("NOTICE: copy1to2: Received error: write /nas/x: no space left on device - retrying"),
            RunSide::kRemote);
  EXPECT_EQ(no_space_side("ERROR : x: Failed to copy: write x: No space left on device"), RunSide::kLocal);
  EXPECT_EQ(no_space_side(safety_fixture("bisync_all_changed.txt")), std::nullopt);
}

}  // namespace
}  // namespace tovara
