#include "platform/folder_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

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

// Whether each path below `root` that changed saw only attribute changes,
// collected until the events stop for a moment.
std::map<fs::path, bool> attribute_changes(FolderWatch& w) {
  std::map<fs::path, bool> out;
  for (;;) {
    WatchEvent e = w.wait(300ms);
    if (e.kind != WatchEvent::Kind::kChange) return out;
    EXPECT_EQ(e.paths.size(), e.attributes_only.size());
    for (size_t i = 0; i < e.paths.size() && i < e.attributes_only.size(); ++i) {
      auto [it, added] = out.emplace(e.paths[i], e.attributes_only[i]);
      if (!added) it->second = it->second && e.attributes_only[i];
    }
  }
}

// A change of mode, times or extended attributes alone is told apart from a
// change of content or of a name, per path.
TEST(FolderWatch, SaysWhichPathsChangedOnlyTheirAttributes) {
  Tmp t;
  fs::create_directories(t.path() / "d");
  touch(t.path() / "d/kept.txt");
  touch(t.path() / "d/edited.txt");
  auto w = armed(t.path());
  fs::permissions(t.path() / "d", fs::perms::owner_write, fs::perm_options::remove);
  fs::permissions(t.path() / "d/kept.txt", fs::perms::owner_write, fs::perm_options::remove);
  // Both times, as rclone sets them (a change of the modification time
  // alone reads as a change of content).
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.path() / "d/kept.txt").c_str(), times, 0), 0);
  fs::permissions(t.path() / "d", fs::perms::owner_write, fs::perm_options::add);
  fs::permissions(t.path() / "d/edited.txt", fs::perms::owner_write, fs::perm_options::remove);
  fs::permissions(t.path() / "d/edited.txt", fs::perms::owner_write, fs::perm_options::add);
  touch(t.path() / "d/edited.txt", "new");
  touch(t.path() / "d/new.txt");
  auto seen = attribute_changes(*w);
  EXPECT_EQ(seen[t.path() / "d"], true);
  EXPECT_EQ(seen[t.path() / "d/kept.txt"], true);
  EXPECT_EQ(seen[t.path() / "d/edited.txt"], false);
  EXPECT_EQ(seen[t.path() / "d/new.txt"], false);
}

// A wake ends a long wait at once, from another thread; one sent between
// waits ends the next one.
TEST(FolderWatch, AWakeEndsTheWait) {
  Tmp t;
  auto w = armed(t.path());
  auto started = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    w->wake();
  });
  WatchEvent e = w->wait(30s);
  waker.join();
  EXPECT_EQ(e.kind, WatchEvent::Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  w->wake();
  touch(t.path() / "f");
  started = std::chrono::steady_clock::now();
  e = w->wait(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  if (e.kind == WatchEvent::Kind::kTimeout) e = w->wait(5s);  // woken before the change was read
  EXPECT_EQ(e.kind, WatchEvent::Kind::kChange);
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
