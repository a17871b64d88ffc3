/*
 * Checks folder_stamp on a small tree of three files in two nested folders. Each change another
 * computer could make at a NAS folder must alter the stamp, and an untouched tree must give the
 * same stamp twice. A missing folder, or one holding an unreadable subfolder, gives none. Each
 * case builds a fresh tree of its own, so no change carries into the next.
 */
#include "sync/remote_stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "sync/local_space_testing.h"

namespace tovara {
namespace {

using synctest::write_text;
namespace fs = std::filesystem;

// What another computer may do at a NAS folder, each of which the idle look
// must see; and a look at a folder nobody touched gives the same stamp.
TEST(FolderStamp, ChangesWithEveryChangeAtTheFolderAndOnlyThen) {
  const auto time_of = [](const fs::path& p) { return fs::last_write_time(p); };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"a new file", [](const fs::path& r) { write_text(r / "novo.txt", "n"); }},
      {"a file deleted", [](const fs::path& r) { fs::remove(r / "a.txt"); }},
      {"a file two folders deep rewritten, same size",
       [&](const fs::path& r) {
         // The time is set one nanosecond past the old one and the size stays five bytes, so only
         // the nanosecond part of the time tells the stamp apart.
         const auto t = time_of(r / "p/q/fundo.txt");
         write_text(r / "p/q/fundo.txt", "FUNDO");
         fs::last_write_time(r / "p/q/fundo.txt", t + std::chrono::nanoseconds(1));
       }},
      {"only a file's time",
       [&](const fs::path& r) { fs::last_write_time(r / "a.txt", time_of(r / "a.txt") - std::chrono::hours(1)); }},
      {"a rename that keeps size and times",
       [&](const fs::path& r) {
         // The rename touches p's time, and putting it back leaves only the entry's relative path
         // changed, which the stamp takes in through its hash.
         const auto t = time_of(r / "p");
         fs::rename(r / "p/b.txt", r / "p/c.txt");
         fs::last_write_time(r / "p", t);
       }},
      {"a folder moved, its times kept",
       [&](const fs::path& r) {
         const auto t = time_of(r / "p");
         fs::rename(r / "p/q", r / "p/r");
         fs::last_write_time(r / "p", t);
       }},
      {"an empty folder made", [](const fs::path& r) { fs::create_directory(r / "vazia"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp{"tovara-stamp-"};
    const fs::path root = tmp.make_dir("nas");
    write_text(root / "a.txt", "a");
    write_text(root / "p/b.txt", "b");
    write_text(root / "p/q/fundo.txt", "fundo");
    const auto before = folder_stamp(root);
    ASSERT_TRUE(before.has_value());
    // Two looks at an unchanged tree must agree, or every idle look would report a change.
    EXPECT_EQ(folder_stamp(root), before);
    c.change(root);
    EXPECT_NE(folder_stamp(root), before);
  }
}

TEST(FolderStamp, AFolderThatCannotBeReadHasNone) {
  test::TempDir tmp{"tovara-stamp-"};
  EXPECT_FALSE(folder_stamp(tmp.path() / "nenhuma").has_value());
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a folder whatever its modes";
  const fs::path root = tmp.make_dir("nas");
  write_text(root / "fechada/x.txt", "x");
  // With no modes the subfolder cannot be opened, so the whole walk fails instead of passing it
  // over.
  fs::permissions(root / "fechada", fs::perms::none);
  EXPECT_FALSE(folder_stamp(root).has_value());
  fs::permissions(root / "fechada", fs::perms::owner_all);
}

}  // namespace
}  // namespace tovara
