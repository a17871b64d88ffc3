/*
 * Checks rclone_reason against lines as rclone logs them, with paths under the work folder passed
 * as workdir. The cases cover the first of several ERROR lines, a quoted path outside the work
 * folder that stays, the CRITICAL level, and a fractional-second stamp whose message begins with a
 * work-folder path. They also cover texts that give nothing: no error line, a file name holding
 * "ERROR :", and empty input.
 */
#include "rclone/rclone_reason.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

// Lines as rclone logs them (escapes already removed), and what the window
// shows of them.
TEST(RcloneReason, FirstErrorOrCriticalLineWithoutStampAndWorkFolderPaths) {
  // Only paths that begin with this folder are cut; "/home/ana/p/" in the safety-abort case lies
  // outside it and stays in the reason.
  const std::string wd = "/home/ana/.config/tovara/workdirs/s1";
  struct Case {
    std::string text;
    std::optional<std::string> reason;
  } cases[] = {
      {"2026/12/16 21:44:22 INFO  : Path1 checking for diffs\n"
       "2026/12/16 21:44:22 ERROR : Empty current Path1 listing. Cannot sync to an empty directory: " +
           wd +
           "/home_ana_p..nas.path1.lst-new\n"
           "2026/12/16 21:44:22 ERROR : Bisync critical error: empty current Path1 listing: " +
           wd +
           "/home_ana_p..nas.path1.lst-new\n"
           "2026/12/16 21:44:22 ERROR : Bisync aborted. Must run --resync to recover.\n"
           "2026/12/16 21:44:22 NOTICE: Failed to bisync: bisync aborted\n",
       "Empty current Path1 listing. Cannot sync to an empty directory"},
      {"2026/12/16 21:44:34 ERROR : Safety abort: too many deletes (>0%, 1 of 2) on Path1 \"/home/ana/p/\". Run with "
       "--force if desired.\n",
       "Safety abort: too many deletes (>0%, 1 of 2) on Path1 \"/home/ana/p/\". Run with --force if desired."},
      {"2026/12/16 21:44:35 CRITICAL: Failed to create file system for \"nope:\": didn't find section in config file "
       "(\"nope\")\n",
       "Failed to create file system for \"nope:\": didn't find section in config file (\"nope\")"},
      {"2026/12/16 21:44:35.123456 ERROR : " + wd + "/x.lst: open failed\n", "open failed"},
      {"2026/12/16 21:44:22 NOTICE: Failed to bisync: bisync aborted\nErrors: 1 (fatal error encountered)\n",
       std::nullopt},
      {"a file named ERROR : here.txt\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with the case's whole text, so a failing expectation shows which
    // input produced it.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rclone_reason(c.text, wd), c.reason);
  }
}

}  // namespace
}  // namespace tovara
