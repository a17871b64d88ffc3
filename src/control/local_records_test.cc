/*
 * Checks the record readers and writers against exact texts: the accepted and rejected forms of
 * spaces.json, connections.json and readonly.json, their pretty or compact output, and round trips
 * back to equal records. Error texts are compared whole, positions included.
 */
#include "control/local_records.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

// Returns the error text, or a marker on success, so a failed assertion prints something readable.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "(no error)" : r.error().text();
}

// A SpacePaths with only local and connection_id set; every other field stays at its default.
SpacePaths at(std::string local, std::string connection_id = "") {
  SpacePaths p;
  p.local = std::move(local);
  p.connection_id = std::move(connection_id);
  return p;
}

TEST(LocalRecords, SpacePathsFileForms) {
  // Whitespace around the object, tabs and CRLF included, is accepted.
  auto empty = deserialize_space_paths_file(" \t{}\r\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(space_paths_file_to_json({}), "{}");

  // Mixes the older bare-string form, a record whose unknown key holds nested values, an array
  // filled in field order, and a repeated id "a".
  auto m = deserialize_space_paths_file(
      R"({"old":"C:\\Pastas\\Fotos ","a":{"local":"/x","activated":true,"extra":[1,{"b":2}],"gdrive_token":"t"},)"
      R"("arr":["/y","c1"],"a":{"local":"/z"}})");
  ASSERT_TRUE(m.ok()) << error_of(m);
  EXPECT_EQ(m->at("old"), (SpacePaths{"C:\\Pastas\\Fotos ", "", "", false, "", ""}));
  EXPECT_EQ(m->at("a"), at("/z"));  // the later entry wins
  // The two-element array fills local and connection_id, and the rest stay at their defaults.
  EXPECT_EQ(m->at("arr"), at("/y", "c1"));

  // The keys are given as "ab", "a" and "B"; the expected text lists them in byte order, uppercase
  // first, with the backslash escaped.
  SpacePathsMap out = {{"ab", {"/é\\x", "c", "sub", true, "r", "g"}}, {"a", at("/a")}, {"B", at("/b")}};
  EXPECT_EQ(space_paths_file_to_json(out),
            "{\n"
            "  \"B\": {\n    \"local\": \"/b\",\n    \"connection_id\": \"\",\n    \"subpath\": \"\",\n"
            "    \"activated\": false,\n    \"remote_path\": \"\",\n    \"gdrive_token\": \"\"\n  },\n"
            "  \"a\": {\n    \"local\": \"/a\",\n    \"connection_id\": \"\",\n    \"subpath\": \"\",\n"
            "    \"activated\": false,\n    \"remote_path\": \"\",\n    \"gdrive_token\": \"\"\n  },\n"
            "  \"ab\": {\n    \"local\": \"/é\\\\x\",\n    \"connection_id\": \"c\",\n    \"subpath\": \"sub\",\n"
            "    \"activated\": true,\n    \"remote_path\": \"r\",\n    \"gdrive_token\": \"g\"\n  }\n"
            "}");
  auto back = deserialize_space_paths_file(space_paths_file_to_json(out));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, out);
}

TEST(LocalRecords, SpacePathsFileRejects) {
  // Each text breaks one rule: a missing local, a non-bool activated, a number or null entry, a
  // top-level array, a byte-order mark, trailing text, an empty or seven-element array, a repeated
  // field, or an out-of-range number under an unknown key.
  for (const char* bad : {
           R"({"a":{"connection_id":"c"}})",
           R"({"a":{"local":"/x","activated":null}})",
           R"({"a":{"local":"/x","activated":"true"}})",
           R"({"a":5})",
           R"({"a":null})",
           R"([])",
           "\xEF\xBB\xBF{}",
           R"({} x)",
           R"({"a":[]})",
           R"({"a":["/x","","",false,"","","7"]})",
           R"({"a":{"local":"/x","local":"/y"}})",
           R"({"a":{"local":"/x","zz":1e999}})",
       }) {
    EXPECT_FALSE(deserialize_space_paths_file(bad).ok()) << bad;
  }
  // Column 6 is just past the 5 in {"a":5}.
  EXPECT_EQ(error_of(deserialize_space_paths_file(R"({"a":5})")),
            "data did not match any variant of untagged enum PathsCompat at line 1 column 6");
  // The nesting limit covers the whole entry, unknown keys included.
  const std::string deep = R"({"a":{"local":"/x","zz":)" + std::string(130, '[') + std::string(130, ']') + "}}";
  // The brackets run out to column 154; the error at column 150 falls inside them, where the depth
  // passed the limit, not at the end of the value.
  EXPECT_EQ(error_of(deserialize_space_paths_file(deep)), "recursion limit exceeded at line 1 column 150");
}

TEST(LocalRecords, Connections) {
  auto empty = deserialize_connections_file("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(connections_file_to_json({}), "[]");

  // The token holding JSON text is escaped as a string, and the NAS root's backslashes double in
  // the output.
  const std::vector<Connection> list = {{"gdrive-1", "gdrive", "Google Drive", "{\"access_token\":\"t\"}", ""},
                                        {"nas-2", "nas", "NAS", "", "\\\\srv\\share"}};
  const std::string text = connections_file_to_json(list);
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"gdrive-1\",\n    \"kind\": \"gdrive\",\n    \"label\": \"Google Drive\",\n"
            "    \"gdrive_token\": \"{\\\"access_token\\\":\\\"t\\\"}\",\n    \"nas_root\": \"\"\n  },\n"
            "  {\n    \"id\": \"nas-2\",\n    \"kind\": \"nas\",\n    \"label\": \"NAS\",\n"
            "    \"gdrive_token\": \"\",\n    \"nas_root\": \"\\\\\\\\srv\\\\share\"\n  }\n]");
  auto back = deserialize_connections_file(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);

  // Three elements, the required fields, are enough; two fail with the length error below.
  auto arr = deserialize_connections_file(R"([["nas-1","nas","N"]])");
  ASSERT_TRUE(arr.ok()) << error_of(arr);
  EXPECT_EQ((*arr)[0], (Connection{"nas-1", "nas", "N", "", ""}));

  // Columns point just past the offending token, and an object where an array is expected fails at
  // column 0.
  const std::pair<std::string, std::string> errors[] = {
      {R"([["nas-1","nas"]])", "invalid length 2, expected struct Connection with 5 elements at line 1 column 16"},
      {R"([{"id":"i","kind":"k","label":"l","gdrive_token":null}])",
       "invalid type: null, expected a string at line 1 column 53"},
      {R"([{"id":"i","kind":"k","label":1}])", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"([{"id":"i","kind":"k"}])", "missing field `label` at line 1 column 22"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& [t, e] : errors) EXPECT_EQ(error_of(deserialize_connections_file(t)), e) << t;

  // The view carries nas_root as detail and never the token.
  EXPECT_EQ(connection_view_to_json(connection_view_of(list[1])),
            R"({"id":"nas-2","kind":"nas","label":"NAS","detail":"\\\\srv\\share"})");
  EXPECT_EQ(connection_views_to_json({connection_view_of(list[0])}),
            R"([{"id":"gdrive-1","kind":"gdrive","label":"Google Drive","detail":""}])");
  EXPECT_EQ(connection_views_to_json({}), "[]");
}

TEST(LocalRecords, ReadOnlyEntries) {
  EXPECT_EQ(readonly_entries_to_json({}), "{}");
  // Entries keep their given order, and non-ASCII text is not escaped.
  EXPECT_EQ(readonly_entries_to_json({{"s1::Docs", "C:\\s1\\Docs"}, {"s2::é", "/s2/é"}}),
            R"({"s1::Docs":"C:\\s1\\Docs","s2::é":"/s2/é"})");
  // Leading and trailing whitespace is allowed, and the repeated "k" keeps "/c".
  auto m = deserialize_readonly_entries(" {\"k\":\"/a\",\"j\":\"/b\",\"k\":\"/c\"}\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"j", "/b"}, {"k", "/c"}}));
  // Non-string values, an array, a second value after the object and empty text all fail.
  for (const char* bad : {R"({"k":null})", R"({"k":1})", R"({"k":{}})", R"([])", R"({} {})", ""})
    EXPECT_FALSE(deserialize_readonly_entries(bad).ok()) << bad;
}

}  // namespace
}  // namespace tovara
