/*
 * Tests readonly.json under a PinnedAppData root. Saving writes compact JSON in key order, and
 * loading gives back the same map. Saving an unchanged set leaves the file, and so its inode,
 * untouched. Anything but one JSON object of string values loads as an empty set. Without an
 * app-data folder nothing is created, and a save that cannot write is dropped.
 */
#include "acl/readonly_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/store_testing.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::PinnedAppData;

TEST(ReadonlyFileTest, SavesCompactAndLoadsBack) {
  PinnedAppData app;
  ASSERT_EQ(readonly_json_path(LocalStore::from_environment()), app.file("readonly.json"));
  EXPECT_TRUE(load_readonly_set(LocalStore::from_environment()).empty());

  // The first save creates the missing folder.
  save_readonly_set(LocalStore::from_environment(), {{"s1::Docs", "/home/ana/S1/Docs"}});
  EXPECT_EQ(test::read_file(app.file("readonly.json")), "{\"s1::Docs\":\"/home/ana/S1/Docs\"}");

  std::unordered_map<std::string, std::filesystem::path> set = {
      {"s1::Docs", "/home/ana/S1/Docs"},
      {"s2::Fotos \"é\"", "/srv/back\\slash/Fotos \"é\""},
  };
  save_readonly_set(LocalStore::from_environment(), set);
  EXPECT_EQ(load_readonly_set(LocalStore::from_environment()), set);

  save_readonly_set(LocalStore::from_environment(), {});
  EXPECT_EQ(test::read_file(app.file("readonly.json")), "{}");
  EXPECT_TRUE(load_readonly_set(LocalStore::from_environment()).empty());
}

// The lock step saves the set every 15 s: a file that already says the same
// is not written again, and a set is always written in key order.
TEST(ReadonlyFileTest, TheSameSetIsNotWrittenAgain) {
  PinnedAppData app;
  LocalStore store = LocalStore::from_environment();
  // write_file_atomic replaces the file, so a new inode means it was written again; a missing file
  // gives 0.
  auto inode = [&]() -> ino_t {
    struct stat st {};
    return ::stat(app.file("readonly.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  std::unordered_map<std::string, std::filesystem::path> set = {{"s2::b", "/b"}, {"s1::a", "/a"}, {"s3::c", "/c"}};
  save_readonly_set(store, set);
  // The map was built as s2, s1, s3, yet the bytes come out sorted s1, s2, s3.
  EXPECT_EQ(test::read_file(app.file("readonly.json")), "{\"s1::a\":\"/a\",\"s2::b\":\"/b\",\"s3::c\":\"/c\"}");
  auto first = inode();
  save_readonly_set(store, set);
  EXPECT_EQ(inode(), first);

  set.erase("s2::b");
  save_readonly_set(store, set);
  // Without s2::b the JSON differs, so the file is replaced and gets a new inode.
  EXPECT_NE(inode(), first);
  EXPECT_EQ(load_readonly_set(store), set);

  // Removed or spoilt from outside: written again.
  for (const char* outside : {"", "{\"s1::a\":\"/a\"}"}) {
    std::filesystem::remove(app.file("readonly.json"));
    if (*outside) app.root.write_file("tovara/readonly.json", outside);
    save_readonly_set(store, set);
    EXPECT_EQ(load_readonly_set(store), set) << outside;
  }
}

TEST(ReadonlyFileTest, ReaderFindsNoEntriesInAnythingButAnObjectOfStrings) {
  PinnedAppData app;
  // Null, number, object values, an array, trailing text and an empty file all yield no entries.
  // Blanks around one valid object are accepted.
  const std::pair<const char*, size_t> cases[] = {
      {"{\"a::x\": null}", 0},         {"{\"a::x\": 1}", 0},
      {"{\"a::x\": {}}", 0},           {"[]", 0},
      {"{\"a::x\": \"/p\"} x", 0},     {"", 0},
      {" \n{\"a::x\": \"/p\"}\t ", 1},
  };
  for (const auto& [content, n] : cases) {
    SCOPED_TRACE(content);
    app.root.write_file("tovara/readonly.json", content);
    EXPECT_EQ(load_readonly_set(LocalStore::from_environment()).size(), n);
  }
  app.root.write_file("tovara/readonly.json", "{\"k\": \"/first\", \"k\": \"/later\"}");
  // With a repeated key, the later value replaces the earlier one.
  EXPECT_EQ(load_readonly_set(LocalStore::from_environment()).at("k"), std::filesystem::path("/later"));
}

TEST(ReadonlyFileTest, WithoutAppDataNothingIsWrittenOrRead) {
  PinnedAppData app;
  app.remove_app_data();
  EXPECT_FALSE(readonly_json_path(LocalStore::from_environment()).has_value());
  save_readonly_set(LocalStore::from_environment(), {{"s::x", "/x"}});
  // With no app-data folder, save returns before making the folder, so the directory stays absent.
  EXPECT_FALSE(std::filesystem::exists(app.dir()));
  EXPECT_TRUE(load_readonly_set(LocalStore::from_environment()).empty());
}

TEST(ReadonlyFileTest, WriteFailureIsIgnored) {
  PinnedAppData app;
  // A plain file named "tovara" where the folder should be makes both the write and the later read
  // fail, so load gives the empty set.
  app.root.write_file("tovara", "a file where the folder should be");
  save_readonly_set(LocalStore::from_environment(), {{"s::x", "/x"}});  // must not throw or crash
  EXPECT_TRUE(load_readonly_set(LocalStore::from_environment()).empty());
}

}  // namespace
}  // namespace tovara
