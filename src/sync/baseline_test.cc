/*
 * Checks read_baseline against a table of listing pairs. Each case is written into a fresh
 * temporary folder beside a ".remote" file and an old "-err" listing. drop_listings must then
 * remove every listing file, so the folder reads as kNone again, while keeping ".remote".
 */
#include "sync/baseline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

// One file entry of size 2 and one folder entry give the building blocks: the full listing holds
// one file, so its expected files count is 1.
constexpr const char* kHeader = "# bisync listing v1 from 2026-12-16T21:43:20.617394038+0000\n";
constexpr const char* kFile = "-        2 - - 2026-12-16T21:43:29.896201372+0000 \"sub/a b.txt\"\n";
constexpr const char* kFolder = "d       -1 - - 2026-12-16T21:43:29.460201372+0000 \"sub\"\n";

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(Baseline, ReadsBothListings) {
  struct Case {
    const char* name;
    std::optional<std::string> path1, path2;  // none: no such file
    BaselineState state;
    size_t files;
  };
  const std::string full = std::string(kHeader) + kFolder + kFile;
  // 300 NUL bytes, so the file has no header line and reads as unreadable.
  const std::string zeros(300, '\0');
  // Carriage returns before the line feeds, a blank line, no line feed at
  // the end: still the same listing.
  auto crlf = [](std::string s) {
    // Drops the trailing line feed before adding a carriage return and line feed. crlf_full also
    // ends with kFile stripped of its line feed, so its last line has none.
    s.pop_back();
    return s + "\r\n";
  };
  const std::string crlf_full = crlf(kHeader) + crlf(kFolder) + "\r\n" + std::string(kFile, std::strlen(kFile) - 1);
  const Case cases[] = {
      {"no listings", std::nullopt, std::nullopt, BaselineState::kNone, 0},
      {"made while the folder was empty", kHeader, kHeader, BaselineState::kEmpty, 0},
      {"files and folders", full, full, BaselineState::kPresent, 1},
      {"carriage returns and a blank line", crlf_full, full, BaselineState::kPresent, 1},
      {"folders only", std::string(kHeader) + kFolder, std::string(kHeader) + kFolder, BaselineState::kPresent, 0},
      {"empty file", "", full, BaselineState::kUnreadable, 0},
      {"zeros", full, zeros, BaselineState::kUnreadable, 0},
      {"garbage", "\x93\x11garbage\n\x01\x02", full, BaselineState::kUnreadable, 0},
      {"cut short in an entry", full, std::string(kHeader) + "-        2 - - 2026-12-16T21:4",
       BaselineState::kUnreadable, 0},
      {"one side lost", full, std::nullopt, BaselineState::kUnreadable, 0},
      {"one side empty beside a full one", full, kHeader, BaselineState::kUnreadable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir wd;
    write(wd.path() / ".remote", "nas:x");
    // This leftover ends in "lst-err", not ".lst", so it never changes the expected state, yet
    // drop_listings must delete it.
    write(wd.path() / "a..b.path1.lst-err", "leftover of an old run");
    if (c.path1) write(wd.path() / "a..b.path1.lst", *c.path1);
    if (c.path2) write(wd.path() / "a..b.path2.lst", *c.path2);
    Baseline b = read_baseline(wd.path());
    EXPECT_EQ(b.state, c.state);
    EXPECT_EQ(b.files, c.files);

    drop_listings(wd.path());
    EXPECT_EQ(read_baseline(wd.path()).state, BaselineState::kNone);
    EXPECT_TRUE(fs::exists(wd.path() / ".remote"));
    EXPECT_FALSE(fs::exists(wd.path() / "a..b.path1.lst-err"));
  }
  // A working folder that does not exist reads as kNone, not as an error.
  EXPECT_EQ(read_baseline("/nonexistent/workdir").state, BaselineState::kNone);
}

}  // namespace
}  // namespace tovara
