/*
 * Checks the device and reply records against JSON text. Both the object and the positional array
 * forms are tested, along with the exact error texts, including line and column, for wrong types,
 * wrong lengths, and missing or duplicate fields. The page JSON produced from the parsed records
 * is also checked. error_of reduces a Result to its error text, or to a marker on success, so each
 * expectation compares plain strings.
 */
#include "control/device_records.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

template <class T>
std::string error_of(const Result<T>& r) {
  // The "(no error)" marker makes an unexpected success show up as a readable mismatch instead of
  // a call to error() on a success.
  return r.ok() ? "(no error)" : r.error().text();
}

TEST(DeviceRecords, DevicesView) {
  // Three bodies that must each read as an empty view: an empty object, an empty array with every
  // field defaulted, and a reply whose keys are all unknown.
  for (const char* empty : {"{}", "[]", R"({"ok":false,"error":"sessao expirada"})"}) {
    auto v = deserialize_devices_view(empty);
    ASSERT_TRUE(v.ok()) << empty;
    EXPECT_EQ(*v, DevicesView{});
    EXPECT_EQ(devices_view_to_json(*v), R"({"person":"","this_device":"","devices":[]})");
  }
  auto v = deserialize_devices_view(
      R"({"person":"ana@x","this_device":"d1","devices":[{"device_id":"d1","name":"Note \"1\"\\\n"},["d2","Estação"]]})");
  ASSERT_TRUE(v.ok()) << error_of(v);
  ASSERT_EQ(v->devices.size(), 2u);
  EXPECT_EQ(v->devices[1], (DeviceRow{"d2", "Estação"}));
  EXPECT_EQ(devices_view_to_json(*v),
            R"({"person":"ana@x","this_device":"d1","devices":[{"device_id":"d1","name":"Note \"1\"\\\n"},)"
            R"({"device_id":"d2","name":"Estação"}]})");

  // Columns count from 1 and point at the last character read: in {"person":null} the null ends at
  // column 14, and in {"devices":null} at column 15.
  const std::pair<std::string, std::string> errors[] = {
      {R"({"person":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"devices":[{"device_id":"d"}]})", "missing field `name` at line 1 column 29"},
      {R"({"devices":[{}]})", "missing field `device_id` at line 1 column 14"},
      {R"({"devices":[["d"]]})", "invalid length 1, expected struct DeviceRow with 2 elements at line 1 column 17"},
      {R"({"devices":["d"]})", "invalid type: string \"d\", expected struct DeviceRow at line 1 column 15"},
      {R"({"devices":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"(7)", "invalid type: integer `7`, expected struct DevicesView at line 1 column 1"},
  };
  for (const auto& [text, error] : errors) EXPECT_EQ(error_of(deserialize_devices_view(text)), error) << text;
}

TEST(DeviceRecords, ReplyRecordsNamedR) {
  // "ok" is required in every reply; the rest may be left out of either form.
  const std::pair<std::string, std::string> ok_errors[] = {
      {R"({"error":"x"})", "missing field `ok` at line 1 column 13"},
      {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {R"("ok")", "invalid type: string \"ok\", expected struct R at line 1 column 4"},
  };
  for (const auto& [text, error] : ok_errors) {
    EXPECT_EQ(error_of(deserialize_pair_reply(text)), error) << text;
    EXPECT_EQ(error_of(deserialize_create_reply(text)), error) << text;
    EXPECT_EQ(error_of(deserialize_invite_reply(text)), error) << text;
    EXPECT_EQ(error_of(deserialize_invite_link_reply(text)), error) << text;
    EXPECT_EQ(error_of(deserialize_revoke_reply(text)), error) << text;
  }
  // The lengths in these messages are the number of fields each reader lists: five for pairing and
  // inviting, three for revoke, create and link.
  EXPECT_EQ(error_of(deserialize_pair_reply("[]")),
            "invalid length 0, expected struct R with 5 elements at line 1 column 2");
  EXPECT_EQ(error_of(deserialize_invite_reply("[]")),
            "invalid length 0, expected struct R with 5 elements at line 1 column 2");
  EXPECT_EQ(error_of(deserialize_revoke_reply("[]")),
            "invalid length 0, expected struct R with 3 elements at line 1 column 2");
  EXPECT_EQ(error_of(deserialize_create_reply("[]")),
            "invalid length 0, expected struct R with 3 elements at line 1 column 2");
  EXPECT_EQ(error_of(deserialize_invite_link_reply("[]")),
            "invalid length 0, expected struct R with 3 elements at line 1 column 2");

  // With only ok present, in either form, every optional is empty, so the page result carries two
  // empty strings.
  for (const char* text : {R"({"ok":true})", "[true]"}) {
    auto p = deserialize_pair_reply(text);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->ok);
    EXPECT_FALSE(p->device_token || p->device_id || p->person || p->error);
    EXPECT_EQ(pair_result_to_json(pair_result_of(*p)), R"({"device_id":"","person":""})");
  }
  // Positional order is ok, error, token, id, person; the token is read, but pair_result_to_json
  // leaves it out.
  auto p = deserialize_pair_reply(R"([true,null,"tok","d9","ana@x"])");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->device_token, "tok");
  EXPECT_EQ(pair_result_to_json(pair_result_of(*p)), R"({"device_id":"d9","person":"ana@x"})");

  auto revoke = deserialize_revoke_reply(R"({"ok":true})");
  ASSERT_TRUE(revoke.ok());
  EXPECT_FALSE(revoke->was_self);
  // In the array form, the third element is was_self.
  EXPECT_TRUE(deserialize_revoke_reply(R"([true,null,true])")->was_self);

  auto invite = deserialize_invite_reply(R"({"ok":true})");
  ASSERT_TRUE(invite.ok());
  EXPECT_EQ(invite_result_to_json(invite_result_of(*invite)),
            R"({"has_account":false,"account_invite_code":null,"mail_sent":false})");
  // An error text alongside "ok":true is accepted and then dropped from the page result.
  invite = deserialize_invite_reply(
      R"({"ok":true,"has_account":false,"account_invite_code":"C-1","mail_sent":true,"error":"e"})");
  ASSERT_TRUE(invite.ok());
  EXPECT_EQ(invite_result_to_json(invite_result_of(*invite)),
            R"({"has_account":false,"account_invite_code":"C-1","mail_sent":true})");
  // Flags may be left out but not null; column 29 is the last letter of that null.
  EXPECT_EQ(error_of(deserialize_invite_reply(R"({"ok":true,"has_account":null})")),
            "invalid type: null, expected a boolean at line 1 column 29");

  // Optional strings, unlike flags, accept an explicit null and read it as none.
  auto link = deserialize_invite_link_reply(R"({"ok":true,"url":null})");
  ASSERT_TRUE(link.ok());
  EXPECT_FALSE(link->url.has_value());
}

TEST(DeviceRecords, CreationReplyCarriesASpace) {
  // A null space gives none, while a space object is read whole, and one lacking owner fails the
  // entire reply.
  auto none = deserialize_create_reply(R"({"ok":true,"space":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->space.has_value());
  auto made = deserialize_create_reply(
      R"({"ok":true,"space":{"id":"s","name":"N","kind":"pessoal","r2_prefix":"p","owner":"o"}})");
  ASSERT_TRUE(made.ok()) << error_of(made);
  ASSERT_TRUE(made->space.has_value());
  EXPECT_EQ(made->space->id, "s");
  EXPECT_EQ(
      error_of(deserialize_create_reply(R"({"ok":true,"space":{"id":"s","name":"N","kind":"k","r2_prefix":"p"}})")),
      "missing field `owner` at line 1 column 67");
}

}  // namespace
}  // namespace tovara
