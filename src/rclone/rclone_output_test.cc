#include "rclone/rclone_output.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "rclone/rclone_output_testing.h"

namespace tovara {
namespace {

using rclonetest::fixture;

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
  EXPECT_TRUE(reports_file_change("2026/12/17 13:30:16 INFO  : a b/c.txt: Copied (replaced existing)"));
  EXPECT_FALSE(reports_file_change("Copied x"));
  // bisync's lines that only name a path, whatever the name holds.
  EXPECT_FALSE(reports_file_change("2026/12/17 13:39:01 INFO  : - Path1    File is new               - y: Deleted"));
  EXPECT_FALSE(reports_file_change("INFO  : - Path1    Queue copy to Path2       - b/x: Copied (new)"));
  EXPECT_EQ(count_changes("a: Copied and b: Deleted\nc: Moved (server-side)\nd: Updated\nnothing\n"), 3u);
  EXPECT_EQ(count_changes(fixture("bisync_changes.txt")), 3u);
  EXPECT_EQ(count_changes(fixture("bisync_conflict.txt")), 5u);
  EXPECT_EQ(count_changes(fixture("bisync_deletes.txt")), 2u);
  EXPECT_EQ(count_changes(fixture("bisync_resync.txt")), 3u);
  // Three files, two of them named like change lines.
  EXPECT_EQ(count_changes(fixture("bisync_names_like_changes.txt")), 3u);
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

TEST(CountPreview, CountsFilesOfRealDryRuns) {
  struct Case {
    const char* file;
    PreviewCounts want;
  } cases[] = {
      // Two files new or changed here, one there: no deletion, although the
      // per-side summaries say "0 deleted".
      {"dryrun_changes.txt", {2, 1, 0}},
      {"dryrun_delete.txt", {0, 0, 1}},
      // A deleted tree: its two files, not its folders.
      {"dryrun_delete_tree.txt", {0, 0, 2}},
      // New trees both ways and a deleted one: files only, each way.
      {"dryrun_folders.txt", {2, 1, 3}},
      // A new baseline: what each half would copy.
      {"dryrun_resync_folders.txt", {3, 1, 0}},
      {"bisync_resync.txt", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(count_preview(fixture(c.file)), c.want) << c.file;
}

TEST(CountPreview, LineRules) {
  const std::string queue_to_2 = "NOTICE: - Path1    Do queued copies to                - Path2\n";
  const std::string queue_to_1 = "NOTICE: - Path2    Do queued copies to                - Path1\n";
  EXPECT_EQ(count_preview(queue_to_2 + "NOTICE: a: Skipped copy as --dry-run is set (size 2)\n" + queue_to_1 +
                          "NOTICE: b: Skipped copy as --dry-run is set (size 2)\n"
                          "NOTICE: c: Skipped delete as --dry-run is set (size 2)\n"),
            (PreviewCounts{1, 1, 1}));
  // Queue and detection lines, folders and summaries count nothing.
  EXPECT_EQ(count_preview("NOTICE: - Path1    Queue copy to Path2       - b/x\n"
                          "NOTICE: - Path2    Queue delete              - b/y\n"
                          "NOTICE: - Path1    File was deleted          - y\n" +
                          queue_to_2 +
                          "NOTICE: d: Skipped make directory as --dry-run is set\n"
                          "NOTICE: d: Skipped remove directory as --dry-run is set\n"
                          "Deleted: 1 (files), 0 (dirs)\n"),
            (PreviewCounts{0, 0, 0}));
  // A name holding the words of a per-file line is still one file.
  EXPECT_EQ(count_preview(queue_to_2 + "NOTICE: x: Skipped delete as --dry-run is set: Skipped copy as --dry-run is "
                                       "set (size 2)\n"),
            (PreviewCounts{1, 0, 0}));
}

}  // namespace
}  // namespace tovara
