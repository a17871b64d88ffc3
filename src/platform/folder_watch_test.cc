#include "platform/folder_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

namespace tovara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Tmp {
 public:
  Tmp() {
    std::string t = (fs::temp_directory_path() / "fwatch-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~Tmp() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// Waits until a change naming `want` arrives (or fails after a generous time).
bool saw(FolderWatch& w, const fs::path& want) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    WatchEvent e = w.wait(500ms);
    if (e.kind == WatchEvent::Kind::kClosed) return false;
    for (const auto& p : e.paths)
      if (p == want) return true;
  }
  return false;
}

std::unique_ptr<FolderWatch> armed(const fs::path& root) {
  auto w = create_folder_watch();
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE((*w)->watch_recursive(root).ok());
  return std::move(*w);
}

TEST(FolderWatch, ReportsChangesDeepInsideTheTree) {
  Tmp t;
  fs::create_directories(t.path() / "a/b/c");
  auto w = armed(t.path());
  EXPECT_EQ(w->watched_folders(), 4u);
  touch(t.path() / "a/b/c/f.txt");
  EXPECT_TRUE(saw(*w, t.path() / "a/b/c/f.txt"));
  fs::remove(t.path() / "a/b/c/f.txt");
  EXPECT_TRUE(saw(*w, t.path() / "a/b/c/f.txt"));
}

TEST(FolderWatch, FollowsFoldersCreatedAndMovedInLater) {
  Tmp t, outside;
  fs::create_directory(t.path() / "root");
  auto w = armed(t.path() / "root");

  fs::create_directories(t.path() / "root/new");
  EXPECT_TRUE(saw(*w, t.path() / "root/new"));
  touch(t.path() / "root/new/f");
  EXPECT_TRUE(saw(*w, t.path() / "root/new/f"));

  // A tree moved in from outside is watched all the way down.
  fs::create_directories(outside.path() / "tree/deep");
  fs::rename(outside.path() / "tree", t.path() / "root/tree");
  EXPECT_TRUE(saw(*w, t.path() / "root/tree"));
  touch(t.path() / "root/tree/deep/g");
  EXPECT_TRUE(saw(*w, t.path() / "root/tree/deep/g"));

  // Renamed inside the tree: reported under its new name.
  fs::rename(t.path() / "root/tree", t.path() / "root/moved");
  EXPECT_TRUE(saw(*w, t.path() / "root/moved"));
  touch(t.path() / "root/moved/deep/h");
  EXPECT_TRUE(saw(*w, t.path() / "root/moved/deep/h"));

  // Moved out: no longer watched.
  size_t before = w->watched_folders();
  fs::rename(t.path() / "root/moved", outside.path() / "back");
  EXPECT_TRUE(saw(*w, t.path() / "root/moved"));
  EXPECT_EQ(w->watched_folders(), before - 2);
}

TEST(FolderWatch, QueueOverflowCountsAsAChangeOfEveryRoot) {
  Tmp a, b;
  auto w = create_folder_watch();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->watch_recursive(a.path()).ok());
  ASSERT_TRUE((*w)->watch_recursive(b.path()).ok());
  // More events than the kernel queues (16384 by default) before reading.
  for (int i = 0; i < 12000; ++i) touch(a.path() / ("f" + std::to_string(i)));
  fs::create_directory(a.path() / "late");
  bool overflowed = false;
  for (int i = 0; i < 50 && !overflowed; ++i) {
    WatchEvent e = (*w)->wait(1s);
    if (e.overflow) {
      overflowed = true;
      EXPECT_NE(std::find(e.paths.begin(), e.paths.end(), a.path()), e.paths.end());
      EXPECT_NE(std::find(e.paths.begin(), e.paths.end(), b.path()), e.paths.end());
    }
  }
  ASSERT_TRUE(overflowed);
  // The folder created while events were lost is watched after the re-check.
  touch(a.path() / "late/x");
  EXPECT_TRUE(saw(**w, a.path() / "late/x"));
}

TEST(FolderWatch, MissingRootIsAnErrorAndTimeoutsAreQuiet) {
  Tmp t;
  auto w = create_folder_watch();
  ASSERT_TRUE(w.ok());
  Status st = (*w)->watch_recursive(t.path() / "nope");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("nope"), std::string::npos);
  WatchEvent e = (*w)->wait(50ms);
  EXPECT_EQ(e.kind, WatchEvent::Kind::kTimeout);
}

}  // namespace
}  // namespace tovara
