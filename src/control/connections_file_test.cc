/*
 * Tests connections.json through its public functions, with a pinned application-data folder owned
 * by the fixture for each test. The fixture reads the file raw, unseals it and reads file modes,
 * so tests can check both what callers get and what sits on disk. Cases cover the
 * create/find/delete round trip, default labels, id rules, sealing and permissions, older plain
 * files, empty files, unreadable files that every writer must leave as they are, and a missing
 * application-data folder.
 */
#include "control/connections_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>

#include "control/store_testing.h"
#include "platform/atomic_file.h"
#include "platform/seal.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::PinnedAppData;

class ConnectionsFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return app.file("connections.json"); }
  std::string raw() const { return test::read_file(path()); }
  // The plain text inside the sealed file.
  std::string inside() const {
    auto text = read_protected_file(path());
    return text.value_or("<unreadable>");
  }
  // Only the permission bits are kept, so the file-type bits do not affect the comparison.
  mode_t mode_of(const std::filesystem::path& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  PinnedAppData app;
};

// Labels, tokens and NAS roots come back trimmed and the list keeps creation order. The views
// carry id, kind, label and NAS root but no token, so the Drive view's last field is empty.
TEST_F(ConnectionsFileTest, CreateFindDeleteRoundTrip) {
  EXPECT_TRUE(load_connections(LocalStore::from_environment()).empty());
  auto drive =
      create_connection(LocalStore::from_environment(), "gdrive", "  Meu Drive ", " {\"access_token\":\"x\"}\n", "");
  ASSERT_TRUE(drive.ok()) << drive.error().text();
  auto nas = create_connection(LocalStore::from_environment(), "nas", "", "", "  /mnt/nas/equipe  ");
  ASSERT_TRUE(nas.ok()) << nas.error().text();

  EXPECT_EQ(drive->kind, "gdrive");
  EXPECT_EQ(drive->label, "Meu Drive");
  EXPECT_EQ(drive->gdrive_token, "{\"access_token\":\"x\"}");
  EXPECT_EQ(nas->label, "NAS");
  EXPECT_EQ(nas->nas_root, "/mnt/nas/equipe");
  EXPECT_EQ(drive->id.rfind("gdrive-", 0), 0u);
  EXPECT_EQ(nas->id.rfind("nas-", 0), 0u);

  auto list = load_connections(LocalStore::from_environment());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], *drive);
  EXPECT_EQ(list[1], *nas);
  EXPECT_EQ(find_connection(LocalStore::from_environment(), nas->id), *nas);
  // Lookup matches the whole id, so the kind alone matches nothing.
  EXPECT_FALSE(find_connection(LocalStore::from_environment(), "nas").has_value());

  auto views = connection_views(list);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], (ConnectionView{drive->id, "gdrive", "Meu Drive", ""}));
  EXPECT_EQ(views[1], (ConnectionView{nas->id, "nas", "NAS", "/mnt/nas/equipe"}));

  ASSERT_TRUE(delete_connection(LocalStore::from_environment(), drive->id).ok());
  // Deleting an unknown id succeeds, since erasing nothing is no error.
  ASSERT_TRUE(delete_connection(LocalStore::from_environment(), "no-such-id").ok());
  list = load_connections(LocalStore::from_environment());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], *nas);
  ASSERT_TRUE(delete_connection(LocalStore::from_environment(), nas->id).ok());
  // After the last deletion the file remains, holding an empty list.
  EXPECT_EQ(inside(), "[]");
}

TEST_F(ConnectionsFileTest, DefaultLabelsFollowTheExactKind) {
  // Kinds are compared exactly, so a different case or surrounding blanks fall back to "NAS". A
  // label made only of white space, including a full-width space, counts as blank.
  struct Case {
    const char* kind;
    const char* label;
    const char* want;
  } cases[] = {
      {"gdrive", "", "Google Drive"},
      {"gdrive", " \t\u3000", "Google Drive"},
      {"nas", " ", "NAS"},
      {"GDrive", "", "NAS"},
      {" gdrive ", "", "NAS"},
      {"outro", "  Rótulo  ", "Rótulo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "|" + c.label);
    auto made = create_connection(LocalStore::from_environment(), c.kind, c.label, "", "");
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->label, c.want);
    EXPECT_EQ(made->kind, c.kind);  // kept as passed, blanks included
    EXPECT_EQ(made->id.rfind(std::string(c.kind) + "-", 0), 0u);
  }
}

TEST_F(ConnectionsFileTest, IdsUseUnixMilliseconds) {
  using namespace std::chrono;
  // The extra 999 µs are dropped by truncation. The epoch itself gives 0, and five seconds before
  // it is clamped to 0.
  system_clock::time_point t{milliseconds(1700000000123) + microseconds(999)};
  EXPECT_EQ(connection_id("nas", t), "nas-1700000000123");
  EXPECT_EQ(connection_id("gdrive", system_clock::time_point{}), "gdrive-0");
  EXPECT_EQ(unix_millis(system_clock::time_point{} - seconds(5)), 0u);
  // The created id must fall between clock readings taken just before and just after, which ties
  // create_connection to unix_millis of the current time.
  auto before = unix_millis(system_clock::now());
  auto made = create_connection(LocalStore::from_environment(), "nas", "", "", "/x");
  auto after = unix_millis(system_clock::now());
  ASSERT_TRUE(made.ok());
  // The number begins after the four characters of "nas-".
  auto ms = std::stoull(made->id.substr(4));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

// Connections made within one millisecond must keep apart: removing one by
// id would otherwise remove both.
TEST_F(ConnectionsFileTest, IdsAreNeverShared) {
  // Starting points against the stored ids: for nas, 5 and 6 are taken so 7 comes next, and 4 is
  // free. gdrive-8 blocks gdrive only from 8 and never blocks nas.
  std::vector<Connection> list = {
      {"nas-5", "nas", "a", "", ""}, {"nas-6", "nas", "b", "", ""}, {"gdrive-8", "gdrive", "c", "", ""}};
  EXPECT_EQ(free_connection_id(list, "nas", 5), "nas-7");
  EXPECT_EQ(free_connection_id(list, "nas", 4), "nas-4");
  EXPECT_EQ(free_connection_id(list, "gdrive", 5), "gdrive-5");
  EXPECT_EQ(free_connection_id(list, "gdrive", 8), "gdrive-9");

  std::vector<std::string> ids;
  // Twenty creations in a tight loop may fall within one millisecond. Sorting and adjacent_find
  // check that every id differs, and deleting one must leave exactly nineteen.
  for (int i = 0; i < 20; ++i) {
    auto made = create_connection(LocalStore::from_environment(), "nas", "", "", "/x");
    ASSERT_TRUE(made.ok());
    ids.push_back(made->id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  ASSERT_TRUE(delete_connection(LocalStore::from_environment(), ids[0]).ok());
  EXPECT_EQ(load_connections(LocalStore::from_environment()).size(), 19u);
}

// The Drive tokens are secrets: the file on disk is sealed (not plain text),
// private to the user, and its folder too.
TEST_F(ConnectionsFileTest, FileIsSealedAndPrivate) {
  ASSERT_TRUE(create_connection(LocalStore::from_environment(), "gdrive", "", "segredo-do-drive", "").ok());
  std::string bytes = raw();
  // The checks that the content looks sealed and is not valid UTF-8 both show the bytes are not
  // plain text, and the secret must not appear anywhere in them.
  EXPECT_TRUE(looks_sealed(bytes));
  EXPECT_FALSE(is_valid_utf8(bytes));
  EXPECT_EQ(bytes.find("segredo-do-drive"), std::string::npos);
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(app.dir()), 0700u);
  // Inside: pretty, all five keys in order.
  std::string text = inside();
  // The id's number depends on the clock, so only the prefix and the text after the id are
  // matched.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": \"gdrive-", 0), 0u) << text;
  EXPECT_NE(text.find("\",\n    \"kind\": \"gdrive\",\n    \"label\": \"Google Drive\",\n"
                      "    \"gdrive_token\": \"segredo-do-drive\",\n    \"nas_root\": \"\"\n  }\n]"),
            std::string::npos)
      << text;
}

TEST_F(ConnectionsFileTest, OlderPlainTextFileIsReadAndSealedAtTheNextSave) {
  // An older plain file mixes an object without gdrive_token and a bare array of three fields.
  // Both decode, with the missing fields empty.
  app.root.write_file("tovara/connections.json",
                      "[{\"id\": \"nas-1\", \"kind\": \"nas\", \"label\": \"Velho\", \"nas_root\": \"/n\"},"
                      " [\"gdrive-2\", \"gdrive\", \"D\"]]");
  auto list = load_connections(LocalStore::from_environment());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Connection{"nas-1", "nas", "Velho", "", "/n"}));
  EXPECT_EQ(list[1], (Connection{"gdrive-2", "gdrive", "D", "", ""}));
  // Any write, here a deletion, seals the file.
  ASSERT_TRUE(delete_connection(LocalStore::from_environment(), "gdrive-2").ok());
  EXPECT_TRUE(looks_sealed(raw()));
  EXPECT_EQ(load_connections(LocalStore::from_environment()),
            (std::vector<Connection>{{"nas-1", "nas", "Velho", "", "/n"}}));
}

// An empty file holds no tokens to lose: the next connection replaces it.
TEST_F(ConnectionsFileTest, EmptyFileIsReplacedLikeAMissingOne) {
  // Both an empty file and one holding only a newline count as holding no JSON, so each is
  // replaced.
  for (const std::string content : {"", "\n"}) {
    app.root.write_file("tovara/connections.json", content);
    auto created = create_connection(LocalStore::from_environment(), "nas", "", "", "/x");
    ASSERT_TRUE(created.ok()) << created.error().text();
    EXPECT_EQ(load_connections(LocalStore::from_environment()).size(), 1u);
    // Deleting the created connection empties the list again before the next content is tried.
    ASSERT_TRUE(
        delete_connection(LocalStore::from_environment(), load_connections(LocalStore::from_environment()).front().id)
            .ok());
  }
}

// A file that cannot be unsealed or decoded reads as empty, but is never
// replaced: its Drive tokens would be lost for good.
TEST_F(ConnectionsFileTest, UnreadableFileIsLeftUntouchedByEveryWriter) {
  std::string foreign_blob;
  {
    // Sealed with another user's key.
    test::TempDir other("tovara-otherkey-");
    // Sealed with a key kept in another temporary folder, so unsealing it here fails.
    auto blob = seal("[]", other.path());
    ASSERT_TRUE(blob.ok());
    foreign_blob = *blob;
  }
  auto sealed_bad = seal("{\"not\": \"a list\"}");
  ASSERT_TRUE(sealed_bad.ok());
  // Each entry fails at a different stage: another key, sealed but not a list, plain with a
  // missing label, plain with a null token, and raw bytes that are neither sealed nor JSON.
  const std::vector<std::string> bad = {
      foreign_blob,
      *sealed_bad,
      "[{\"id\": \"x\", \"kind\": \"nas\"}]",  // plain, no label
      "[{\"id\": \"x\", \"kind\": \"nas\", \"label\": \"l\", \"gdrive_token\": null}]",
      std::string("\xFF\x01garbage", 9),
  };
  for (const auto& content : bad) {
    // The size labels the case in failure output, since the content may be binary.
    SCOPED_TRACE(content.size());
    app.root.write_file("tovara/connections.json", content);
    EXPECT_TRUE(load_connections(LocalStore::from_environment()).empty());
    EXPECT_FALSE(find_connection(LocalStore::from_environment(), "x").has_value());
    // The readers that say why: for a caller that goes on empty but says so.
    auto read = read_connections(LocalStore::from_environment());
    ASSERT_FALSE(read.ok());
    // The two reporting readers give the same error, with "connections.json" outermost.
    EXPECT_EQ(read.error().outermost(), "connections.json");
    EXPECT_EQ(read_connection_by_id(LocalStore::from_environment(), "x").error(), read.error());
    // Every writer must fail, and the bytes on disk must still be exactly what was written.
    auto created = create_connection(LocalStore::from_environment(), "nas", "", "", "/x");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().chain().at(0), "gravar " + quoted_path(path()));
    EXPECT_EQ(created.error().chain().at(1), "o arquivo existente não pôde ser lido e foi mantido");
    EXPECT_FALSE(delete_connection(LocalStore::from_environment(), "x").ok());
    EXPECT_FALSE(save_connections(LocalStore::from_environment(), {}).ok());
    EXPECT_EQ(raw(), content);
  }
}

// With no application-data folder, every reader returns empty without error and every writer fails
// with "APPDATA ausente" outermost.
TEST_F(ConnectionsFileTest, WithoutAppDataLoadsEmptyAndWritesFail) {
  app.remove_app_data();
  EXPECT_TRUE(load_connections(LocalStore::from_environment()).empty());
  EXPECT_FALSE(find_connection(LocalStore::from_environment(), "x").has_value());
  EXPECT_TRUE(read_connections(LocalStore::from_environment()).ok() &&
              read_connections(LocalStore::from_environment())->empty());
  EXPECT_TRUE(read_connection_by_id(LocalStore::from_environment(), "x").ok() &&
              !read_connection_by_id(LocalStore::from_environment(), "x")->has_value());
  auto created = create_connection(LocalStore::from_environment(), "nas", "", "", "/x");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().outermost(), "APPDATA ausente");
  EXPECT_EQ(delete_connection(LocalStore::from_environment(), "x").error().outermost(), "APPDATA ausente");
  EXPECT_EQ(save_connections(LocalStore::from_environment(), {}).error().outermost(), "APPDATA ausente");
}

}  // namespace
}  // namespace tovara
