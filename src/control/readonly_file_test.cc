/*
 * Checks readonly.json through a pinned application-data folder. It covers the compact text
 * written and a round trip of keys and paths with quotes, backslashes and non-ASCII text. It also
 * checks that bad content, no application-data folder or a failing write all leave an empty set.
 */
#include "control/readonly_file.h"

#include <gtest/gtest.h>

#include "control/store_testing.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::PinnedAppData;

TEST(ReadonlyFileTest, SavesCompactAndLoadsBack) {
  PinnedAppData app;
  ASSERT_EQ(readonly_json_path(LocalStore::from_environment()), app.file("readonly.json"));
  // Before any file exists, the load finds nothing.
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

  // Saving an empty set writes "{}" rather than removing the file.
  save_readonly_set(LocalStore::from_environment(), {});
  EXPECT_EQ(test::read_file(app.file("readonly.json")), "{}");
  EXPECT_TRUE(load_readonly_set(LocalStore::from_environment()).empty());
}

TEST(ReadonlyFileTest, ReaderFindsNoEntriesInAnythingButAnObjectOfStrings) {
  PinnedAppData app;
  // Each content is paired with the number of entries it should yield: anything other than one
  // object of strings, read whole, gives none.
  const std::pair<const char*, size_t> cases[] = {
      {"{\"a::x\": null}", 0},     {"{\"a::x\": 1}", 0},       {"{\"a::x\": {}}", 0},
      {"[]", 0},                   {"{\"a::x\": \"/p\"} x", 0}, {"", 0},
      {" \n{\"a::x\": \"/p\"}\t ", 1},
  };
  for (const auto& [content, n] : cases) {
    SCOPED_TRACE(content);
    app.root.write_file("tovara/readonly.json", content);
    EXPECT_EQ(load_readonly_set(LocalStore::from_environment()).size(), n);
  }
  // The later of two equal keys wins.
  app.root.write_file("tovara/readonly.json", "{\"k\": \"/first\", \"k\": \"/later\"}");
  EXPECT_EQ(load_readonly_set(LocalStore::from_environment()).at("k"), std::filesystem::path("/later"));
}

TEST(ReadonlyFileTest, WithoutAppDataNothingIsWrittenOrRead) {
  PinnedAppData app;
  app.remove_app_data();
  EXPECT_FALSE(readonly_json_path(LocalStore::from_environment()).has_value());
  save_readonly_set(LocalStore::from_environment(), {{"s::x", "/x"}});
  // Without an application-data folder, not even the folder is made.
  EXPECT_FALSE(std::filesystem::exists(app.dir()));
  EXPECT_TRUE(load_readonly_set(LocalStore::from_environment()).empty());
}

TEST(ReadonlyFileTest, WriteFailureIsIgnored) {
  PinnedAppData app;
  // A file stands where the folder should be, so both making the folder and writing fail.
  app.root.write_file("tovara", "a file where the folder should be");
  save_readonly_set(LocalStore::from_environment(), {{"s::x", "/x"}});  // must not throw or crash
  // Nothing was written, so the load finds no entries.
  EXPECT_TRUE(load_readonly_set(LocalStore::from_environment()).empty());
}

}  // namespace
}  // namespace tovara
