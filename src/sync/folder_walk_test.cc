/*
 * Checks walk_files and holds_files on a small temporary tree with files, an empty nested folder
 * and a link to a folder, then on roots that are missing or are a plain file.
 */
#include "sync/folder_walk.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

TEST(FolderWalk, EveryEntryThatIsNoFolderAndNothingBeyondALink) {
  test::TempDir dir("tovara-walk-");
  dir.write_file("a/b.txt", "b");
  dir.write_file("fora/segredo.txt", "s");
  dir.make_dir("vazia/sub");
  dir.write_file("e.txt", "e");
  fs::create_directory_symlink(dir / "fora", dir / "a/atalho");  // a link to a folder: one entry, not walked
  // Both roots, with and without a final slash, must give the same relative paths.
  for (const fs::path& root : {dir.path(), fs::path(dir.str() + "/")}) {
    std::vector<std::string> seen;
    EXPECT_TRUE(walk_files(root, [&](std::string_view p) {
      seen.emplace_back(p);
      return true;
    }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a/atalho", "a/b.txt", "e.txt", "fora/segredo.txt"})) << root;
  }

  // Stopped by the caller, or a folder that cannot be listed: not whole.
  int calls = 0;
  // The callback answers true on its first call (1 < 2) and false on its second, so the walk stops
  // after exactly two entries and reports the tree as not whole.
  EXPECT_FALSE(walk_files(dir.path(), [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(walk_files(dir / "nenhuma", [](std::string_view) { return true; }));
  dir.write_file("arquivo", "x");
  EXPECT_FALSE(walk_files(dir / "arquivo", [](std::string_view) { return true; }));

  EXPECT_EQ(holds_files(dir.path()), true);
  EXPECT_EQ(holds_files(dir / "vazia"), false);
  EXPECT_EQ(holds_files(dir / "nenhuma"), std::nullopt);
}

}  // namespace
}  // namespace tovara
