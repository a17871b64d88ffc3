/*
 * Tests the space readers and page writers on literal bodies. It covers both JSON forms of the
 * spaces reply, the defaults a sparse space gets, the compact text written back, invitations, and
 * the exact message, line and column of each reading error. kFullSpace sets every SpaceMeta field
 * to a non-default value. It therefore serves both as reader input and as the expected output of
 * space_meta_to_json.
 */
#include "control/space_records.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "(no error)" : r.error().text();
}

const char* kFullSpace =
    R"({"id":"s1","name":"Fotos","kind":"compartilhado","r2_prefix":"p/s1","backend_kind":"gdrive",)"
    R"("encrypted":true,"folders":["a","b"],"owner":"ana@x","members":[{"person":"bo@x","status":"ativo"}]})";

TEST(SpaceRecords, SpacesReplyForms) {
  // Each of these gives no spaces: an empty object, an empty array, a refusal with a leading blank
  // and a trailing newline, and an array whose record holds an empty list.
  for (const char* empty : {"{}", "[]", " {\"ok\":false,\"error\":\"negado\"}\n", "[[]]"}) {
    auto r = deserialize_spaces_reply(empty);
    ASSERT_TRUE(r.ok()) << empty << ": " << error_of(r);
    EXPECT_TRUE(r->empty());
  }
  auto full = deserialize_spaces_reply(std::string("{\"spaces\":[") + kFullSpace + "]}\n");
  ASSERT_TRUE(full.ok()) << error_of(full);
  ASSERT_EQ(full->size(), 1u);
  const SpaceMeta& s = (*full)[0];
  EXPECT_EQ(s.backend_kind, "gdrive");
  EXPECT_TRUE(s.encrypted);
  EXPECT_EQ(s.folders, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.members, (std::vector<Member>{{"bo@x", "ativo"}}));
  // The array form with the nine values in order reads the same.
  auto arr = deserialize_spaces_reply(
      R"([[["s1","Fotos","compartilhado","p/s1","gdrive",true,["a","b"],"ana@x",[["bo@x","ativo"]]]]])");
  ASSERT_TRUE(arr.ok()) << error_of(arr);
  // Equality compares every field, members included, so both forms must fill the same values.
  EXPECT_EQ(*arr, *full);
}

TEST(SpaceRecords, SpaceDefaultsAndPageText) {
  auto r =
      deserialize_spaces_reply(R"({"spaces":[{"id":"s","name":"N","kind":"pessoal","r2_prefix":"p","owner":"o"}]})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  const SpaceMeta& s = (*r)[0];
  EXPECT_EQ(s.backend_kind, "r2");
  EXPECT_FALSE(s.encrypted);
  // Defaults show up in the written text: backend "r2", false, and empty lists for folders and
  // members.
  EXPECT_EQ(space_meta_to_json(s), R"({"id":"s","name":"N","kind":"pessoal","r2_prefix":"p","backend_kind":"r2",)"
                                   R"("encrypted":false,"folders":[],"owner":"o","members":[]})");
  JsonReader in(kFullSpace);
  auto full = read_space_meta(in);
  ASSERT_TRUE(full.ok());
  // Reading then writing kFullSpace returns it byte for byte, because the writer keeps the
  // literal's field order and compact spacing.
  EXPECT_EQ(space_meta_to_json(*full), kFullSpace);
}

TEST(SpaceRecords, ReadingErrors) {
  // Positions point at the last character of the offending token. For example, null in
  // {"spaces":null} ends at column 14. Keys match exactly, so "Name" is skipped as unknown and
  // name is then missing.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"spaces":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"spaces":[{"id":"s","name":"N","kind":"k","r2_prefix":"p"}]})", "missing field `owner` at line 1 column 59"},
      {R"({"spaces":[{"id":"s","kind":"k","r2_prefix":"p"}]})", "missing field `name` at line 1 column 48"},
      {R"({"spaces":[{"id":"s","name":"N","kind":"k","r2_prefix":"p","owner":"o","encrypted":null}]})",
       "invalid type: null, expected a boolean at line 1 column 87"},
      {R"({"spaces":[{"id":"s","name":"N","kind":"k","r2_prefix":"p","owner":"o","folders":[5]}]})",
       "invalid type: integer `5`, expected a string at line 1 column 83"},
      {R"({"spaces":[{"id":"s","name":"N","name":}]})", "duplicate field `name` at line 1 column 38"},
      {R"({"spaces":[{"id":"s","Name":"N","kind":"k","r2_prefix":"p","owner":"o"}]})",
       "missing field `name` at line 1 column 71"},
      {R"({"spaces":[["s","N","k","p"]]})",
       "invalid length 7, expected struct SpaceMeta with 9 elements at line 1 column 28"},
      {R"({"spaces":[["s","N","k","p","r2",false,[],"o",[],"extra"]]})", "trailing characters at line 1 column 50"},
      {R"({"spaces":[["s","N","k","p","r2",false,[],"o",[["bo"]]]]})",
       "invalid length 1, expected struct Member with 2 elements at line 1 column 53"},
      {R"({"spaces":["s"]})", "invalid type: string \"s\", expected struct SpaceMeta at line 1 column 14"},
      {R"({"spaces":[]}x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(deserialize_spaces_reply(text)), error) << text;
  // A record read straight from a reader, without the reply wrapper, reports its own first missing
  // field.
  JsonReader in("{}");
  EXPECT_EQ(error_of(read_space_meta(in)), "missing field `id` at line 1 column 2");
}

TEST(SpaceRecords, Invitations) {
  // Escapes and non-ASCII text survive reading and writing. invited_by appears absent, null, and
  // given by position in the array form.
  auto r = deserialize_invites_reply(
      R"({"invites":[{"id":"a","name":"Ação\t\"x\"","kind":"pessoal"},{"id":"b","name":"B","kind":"k","invited_by":null},)"
      R"(["c","C","k","ana@x"]]})");
  ASSERT_TRUE(r.ok()) << error_of(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_FALSE((*r)[0].invited_by.has_value());
  EXPECT_FALSE((*r)[1].invited_by.has_value());
  EXPECT_EQ((*r)[2].invited_by, "ana@x");
  EXPECT_EQ(
      space_invites_to_json(*r),
      R"([{"id":"a","name":"Ação\t\"x\"","kind":"pessoal","invited_by":null},)"
      R"({"id":"b","name":"B","kind":"k","invited_by":null},{"id":"c","name":"C","kind":"k","invited_by":"ana@x"}])");
  EXPECT_EQ(space_invites_to_json({}), "[]");
  // Each of these bodies reads as an empty list of invites.
  for (const char* empty : {"{}", "[]", R"({"ok":false})"}) EXPECT_TRUE(deserialize_invites_reply(empty)->empty());

  EXPECT_EQ(error_of(deserialize_invites_reply(R"({"invites":[["a","A","k"]]})")),
            "invalid length 3, expected struct SpaceInvite with 4 elements at line 1 column 25");
  // A repeated key is an error even when its first value was null. Column 52 is the closing quote
  // of the second "invited_by".
  EXPECT_EQ(error_of(deserialize_invites_reply(R"({"invites":[{"invited_by":null,"id":"a","invited_by":"x"}]})")),
            "duplicate field `invited_by` at line 1 column 52");
}

}  // namespace
}  // namespace tovara
