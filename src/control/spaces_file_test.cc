/*
 * Exercises the spaces.json store against a fresh temporary APPDATA: the loaders
 * `load_space_paths` and `read_space_paths`, and the writers `save_space_path`,
 * `save_space_paths`, `set_space_activated` and `remove_space_path`. Each call builds its own
 * `LocalStore` from the environment, so the file on disk is the only state passed between calls.
 * The tests pin the written layout and the acceptance of bare-string entries. They also pin the
 * split between empty or missing files, which writers replace, and undecodable or unreadable ones,
 * which every writer refuses to touch.
 */
#include "control/spaces_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/store_testing.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::PinnedAppData;

// `path()` is where the store reads and writes. `put` plants raw text at the same place,
// root/tovara/spaces.json, bypassing the store so malformed content can be set up.
class SpacesFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return app.file("spaces.json"); }
  std::string on_disk() const { return test::read_file(path()); }
  void put(const std::string& content) const { app.root.write_file("tovara/spaces.json", content); }

  // Its constructor pins APPDATA before any test body runs, and each
  // `LocalStore::from_environment()` call then reads that value.
  PinnedAppData app;
};

TEST_F(SpacesFileTest, NoFileLoadsEmptyAndFirstSaveCreatesIt) {
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).empty());
  // The three text fields are trimmed on save, so "  /home/ana/Docs \n" is stored as
  // "/home/ana/Docs". `activated` starts false and the last two fields start empty.
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s1", "  /home/ana/Docs \n", " gdrive-1 ", " sub ").ok());
  SpacePathsMap map = load_space_paths(LocalStore::from_environment());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["s1"], (SpacePaths{"/home/ana/Docs", "gdrive-1", "sub", false, "", ""}));
  // The exact layout: two-space indentation, all six fields in a fixed order, and no trailing
  // newline.
  EXPECT_EQ(on_disk(),
            "{\n"
            "  \"s1\": {\n"
            "    \"local\": \"/home/ana/Docs\",\n"
            "    \"connection_id\": \"gdrive-1\",\n"
            "    \"subpath\": \"sub\",\n"
            "    \"activated\": false,\n"
            "    \"remote_path\": \"\",\n"
            "    \"gdrive_token\": \"\"\n"
            "  }\n"
            "}");
}

// The ids sort by byte value: "" comes first, then "B" (0x42), then "b" (0x62), then "bb", which
// follows "b" as its longer extension.
TEST_F(SpacesFileTest, RoundTripKeepsEveryFieldAndOrdersIdsByByte) {
  SpacePathsMap map;
  map["b"] = {"/b", "nas-1", "x/y", true, "kept-remote", "kept-token"};
  map["B"] = {"/B \"q\" \\ é", "", "", false, "", ""};
  map["bb"] = {"/bb", "", "", false, "", ""};
  // An empty id is an ordinary key and round-trips like any other.
  map[""] = {"/empty-id", "", "", false, "", ""};
  ASSERT_TRUE(save_space_paths(LocalStore::from_environment(), map).ok());
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()), map);
  std::string text = on_disk();
  EXPECT_LT(text.find("\"\": {"), text.find("\"B\": {"));
  EXPECT_LT(text.find("\"B\": {"), text.find("\"b\": {"));
  EXPECT_LT(text.find("\"b\": {"), text.find("\"bb\": {"));
  // Quote and backslash are escaped, while "é" is expected as its raw UTF-8 bytes.
  EXPECT_NE(text.find("\"/B \\\"q\\\" \\\\ é\""), std::string::npos);

  // An empty map is written as "{}" with no whitespace inside.
  ASSERT_TRUE(save_space_paths(LocalStore::from_environment(), {}).ok());
  EXPECT_EQ(on_disk(), "{}");
}

// A bare string value is the older form and loads as just the local folder, untrimmed, as "
// C:/pasta antiga " shows. Whitespace around the whole document is accepted, and unknown keys such
// as "extra" are skipped.
TEST_F(SpacesFileTest, OlderBareStringEntriesReadAndAreRewrittenInFull) {
  put(" \t\r\n{\"old\": \"  C:/pasta antiga \", \"new\": {\"local\": \"/n\", \"activated\": true, "
      "\"extra\": [1, {\"x\": null}]}}\n ");
  SpacePathsMap map = load_space_paths(LocalStore::from_environment());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["old"], (SpacePaths{"  C:/pasta antiga ", "", "", false, "", ""}));
  EXPECT_EQ(map["new"], (SpacePaths{"/n", "", "", true, "", ""}));

  // Any writer rewrites the whole file, so the bare entry becomes a full object and "extra" is
  // dropped.
  ASSERT_TRUE(set_space_activated(LocalStore::from_environment(), "old", true).ok());
  std::string text = on_disk();
  EXPECT_NE(text.find("\"old\": {\n    \"local\": \"  C:/pasta antiga \",\n"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment())["old"].activated);
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment())["new"].activated);
}

TEST_F(SpacesFileTest, LaterDuplicateIdWins) {
  // The two values for "s" differ in form, and the object that comes second is the one kept.
  put("{\"s\": \"/first\", \"s\": {\"local\": \"/second\"}}");
  EXPECT_EQ(load_space_paths(LocalStore::from_environment())["s"].local, "/second");
}

TEST_F(SpacesFileTest, ChangesKeepWhatTheyDoNotTouch) {
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", "/one", "c1", "p1").ok());
  ASSERT_TRUE(set_space_activated(LocalStore::from_environment(), "s", true).ok());
  // `save_space_path` sets the local folder, connection and subpath from its arguments, blanks
  // included, but keeps `activated` as it was.
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", "/two", "", "").ok());
  EXPECT_EQ(load_space_paths(LocalStore::from_environment())["s"], (SpacePaths{"/two", "", "", true, "", ""}));

  // Activating a space without settings adds nothing, but still rewrites.
  put("{ \"s\" : \"/legacy\" }");
  // The id "other" has no entry, so nothing is added. The legacy "s" still comes back in full
  // form, which the "remote_path" check shows.
  ASSERT_TRUE(set_space_activated(LocalStore::from_environment(), "other", true).ok());
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).count("other"), 0u);
  EXPECT_NE(on_disk().find("\"remote_path\""), std::string::npos);

  // A blank local folder removes the entry.
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", " \u00a0\t", "ignored", "ignored").ok());
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).empty());
  EXPECT_EQ(on_disk(), "{}");

  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "a", "/a", "", "").ok());
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "b", "/b", "", "").ok());
  ASSERT_TRUE(remove_space_path(LocalStore::from_environment(), "a").ok());
  // Removing an id that is not there still succeeds.
  ASSERT_TRUE(remove_space_path(LocalStore::from_environment(), "missing").ok());
  SpacePathsMap left = load_space_paths(LocalStore::from_environment());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, "b");
}

// An undecodable spaces.json reads as empty, but no writer replaces it: a
// later save would otherwise wipe every space's settings.
TEST_F(SpacesFileTest, UndecodableFileIsLeftUntouchedByEveryWriter) {
  // Each entry fails decoding for its own reason: a leading BOM, text after the object, an array
  // at the top level, a null flag, a missing local folder, a number as the value, or truncation.
  const std::vector<std::string> bad = {
      "\xEF\xBB\xBF{}",  // byte-order mark
      "{\"s\": {\"local\": \"/x\"}} trailing",
      "[]",
      "{\"s\": {\"local\": \"/x\", \"activated\": null}}",
      "{\"s\": {\"connection_id\": \"c\"}}",  // no local
      "{\"s\": 42}",
      "{\"s\": {\"local\": \"/x\"",  // truncated
  };
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    put(content);
    EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).empty());
    // The reader that says why: for a caller that goes on empty but says so.
    auto read = read_space_paths(LocalStore::from_environment());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().outermost(), "spaces.json");
    std::vector<Status> writes;
    writes.push_back(save_space_path(LocalStore::from_environment(), "s", "/new", "", ""));
    writes.push_back(set_space_activated(LocalStore::from_environment(), "s", true));
    writes.push_back(remove_space_path(LocalStore::from_environment(), "s"));
    writes.push_back(
        save_space_paths(LocalStore::from_environment(), {{"s", SpacePaths{"/new", "", "", false, "", ""}}}));
    for (const auto& w : writes) {
      ASSERT_FALSE(w.ok());
      // The error chain opens with the write context and then explains that the existing file was
      // kept.
      EXPECT_EQ(w.error().chain().at(0), "gravar spaces.json");
      EXPECT_EQ(w.error().chain().at(1), "o arquivo existente não pôde ser lido e foi mantido");
    }
    // After all four writers, the file is still byte-for-byte what was planted.
    EXPECT_EQ(on_disk(), content);
  }
}

// An empty file reads as empty and holds nothing to lose: a save replaces it.
TEST_F(SpacesFileTest, EmptyFileIsReplacedLikeAMissingOne) {
  // An empty file and a whitespace-only file both read successfully as empty.
  for (const std::string content : {"", "  \n\t"}) {
    SCOPED_TRACE(content);
    put(content);
    EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).empty());
    EXPECT_TRUE(read_space_paths(LocalStore::from_environment()).ok() &&
                read_space_paths(LocalStore::from_environment())->empty());
    ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", "/new", "", "").ok());
    SpacePathsMap map = load_space_paths(LocalStore::from_environment());
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("s").local, "/new");
  }
}

TEST_F(SpacesFileTest, UnreadableFileIsKeptToo) {
  // A folder where the file should be: it cannot be read, nor replaced.
  std::filesystem::create_directories(path());
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).empty());
  EXPECT_FALSE(read_space_paths(LocalStore::from_environment()).ok());
  Status st = save_space_path(LocalStore::from_environment(), "s", "/x", "", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "gravar spaces.json");
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

TEST_F(SpacesFileTest, WithoutAppDataLoadsEmptyAndSavesFail) {
  // Unsetting APPDATA, XDG_CONFIG_HOME and HOME leaves no application-data folder to resolve.
  app.remove_app_data();
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).empty());
  // Reading still succeeds and yields an empty map, but every writer fails.
  EXPECT_TRUE(read_space_paths(LocalStore::from_environment()).ok() &&
              read_space_paths(LocalStore::from_environment())->empty());
  for (const Status& st : {save_space_paths(LocalStore::from_environment(), {}),
                           save_space_path(LocalStore::from_environment(), "s", "/x", "", ""),
                           set_space_activated(LocalStore::from_environment(), "s", true),
                           remove_space_path(LocalStore::from_environment(), "s")}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().outermost(), "APPDATA ausente");
  }
}

TEST_F(SpacesFileTest, WriteFailureNamesTheFile) {
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", "/x", "", "").ok());
  // A folder that cannot take the temporary file (as root ignores modes,
  // make the name of the temporary file's folder unusable instead).
  std::filesystem::remove(path());
  std::filesystem::remove_all(app.dir());
  // A regular file named "tovara" takes the folder's place. The save cannot put its temporary file
  // there, whatever privileges the test runs with.
  app.root.write_file("tovara", "not a folder");
  Status st = save_space_path(LocalStore::from_environment(), "s", "/y", "", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "gravar spaces.json");
  // The chain holds the "gravar spaces.json" context plus at least one link for the cause.
  EXPECT_GE(st.error().chain().size(), 2u);
}

TEST_F(SpacesFileTest, SaveReplacesAtomicallyWithoutLeftovers) {
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", "/x", "", "").ok());
  ::chmod(path().c_str(), 0640);
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", "/y", "", "").ok());
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(app.dir())) {
    (void)e;
    ++files;
  }
  // The store's folder holds only spaces.json once the save returns.
  EXPECT_EQ(files, 1u);  // no temporary file left beside it
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its bits
  struct stat dst {};
  ASSERT_EQ(::stat(app.dir().c_str(), &dst), 0);
  // The store's folder itself is expected at mode 0700.
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tovara
