#include "app/commands/account_commands.h"

#include <gtest/gtest.h>

#include "app/commands/commands_testing.h"
#include "control/spaces_file.h"
#include "support/http.h"

namespace tovara {
namespace {

using dispatchtest::args;
using dispatchtest::bool_member;
using dispatchtest::text_of;
using dispatchtest::WithService;

std::filesystem::path token_file(const WithService& s) { return s.tmp.path() / "tovara" / "device.token"; }

TEST(AccountCommands, PairListAndRevokeDevices) {
  WithService s;
  EXPECT_EQ(s.ok("is_paired"), "false");
  EXPECT_EQ(s.ok("unpair"), "null");  // never paired: nothing to forget

  // A refused pairing stores nothing.
  EXPECT_EQ(text_of(s.call("pair_device", args({{"jwt", "nao-e-um-token"}, {"name", "PC"}})))
                .rfind("error: pareamento recusado: ", 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(token_file(s)));

  JsonValue paired = s.pair("Notebook");
  EXPECT_EQ(paired.get_string("person"), dispatchtest::kOwnerEmail);
  std::string this_device = paired.get_string("device_id").value_or("");
  EXPECT_FALSE(this_device.empty());
  EXPECT_EQ(to_json(paired), R"({"device_id":")" + this_device + R"(","person":"dona@example.com"})");
  EXPECT_TRUE(std::filesystem::exists(token_file(s)));
  EXPECT_EQ(s.ok("is_paired"), "true");
  EXPECT_EQ(s.status().find("paired")->as_bool(), true);

  test::TestDevice other = test::pair_device(s.svc, s.account, "Outro PC");
  JsonValue devices = s.ok_value("list_devices");
  EXPECT_EQ(devices.get_string("person"), dispatchtest::kOwnerEmail);
  EXPECT_EQ(devices.get_string("this_device"), this_device);
  ASSERT_EQ(devices.find("devices")->as_array().size(), 2u);
  EXPECT_EQ(
      to_json(devices).find(R"({"device_id":")" + other.device_id + R"(","name":"Outro PC"})") != std::string::npos,
      true);

  // Another device: this one stays paired.
  EXPECT_EQ(s.ok("revoke_device", args({{"deviceId", other.device_id}})), "false");
  EXPECT_EQ(s.ok("is_paired"), "true");
  EXPECT_EQ(s.ok_value("list_devices").find("devices")->as_array().size(), 1u);

  // This device: unpaired here too.
  EXPECT_EQ(s.ok("revoke_device", args({{"deviceId", this_device}})), "true");
  EXPECT_EQ(s.ok("is_paired"), "false");
  EXPECT_FALSE(std::filesystem::exists(token_file(s)));
  EXPECT_EQ(s.status().find("paired")->as_bool(), false);
  EXPECT_EQ(text_of(s.call("list_devices")), "error: dispositivo nao pareado");

  // Paired again, with a connection and a space's folder: unpairing forgets
  // all three here, and tells the service nothing.
  std::string again = s.pair("Notebook").get_string("device_id").value_or("");
  const std::string again_token = *device_token(LocalStore::from_environment());
  std::string space = test::create_space(s.svc, again_token, "Docs");
  s.ok("add_connection", args({{"kind", "nas"}, {"label", ""}, {"token", ""}, {"nasRoot", "/mnt/nas"}}));
  s.ok("set_space_path",
       args({{"id", space}, {"local", (s.tmp.path() / "Docs").string()}, {"connectionId", ""}, {"subpath", ""}}));
  ASSERT_EQ(s.status().find("spaces")->as_array().size(), 1u);
  EXPECT_EQ(s.ok("unpair"), "null");
  for (const char* f : {"device.token", "spaces.json", "connections.json"})
    EXPECT_FALSE(std::filesystem::exists(s.tmp.path() / "tovara" / f)) << f;
  EXPECT_EQ(s.ok("is_paired"), "false");
  JsonValue st = s.status();
  EXPECT_EQ(bool_member(st, "paired"), false);
  EXPECT_TRUE(st.find("spaces")->as_array().empty());
  EXPECT_EQ(s.ok("list_connections"), "[]");
  // The service still knows the device: the token forgotten here still
  // lists it there.
  test::HttpReply known = test::http_get(s.svc.url("/devices"), again_token);
  EXPECT_EQ(known.status, 200) << known.body;
  EXPECT_NE(known.body.find(again), std::string::npos) << known.body;
}

TEST(AccountCommands, InvitationsAndLinks) {
  WithService s;
  s.pair();
  EXPECT_EQ(s.ok("list_invites"), "[]");

  // A second account owns a shared space and invites this one.
  test::TestAccount amiga =
      test::register_invited_account(s.svc, *device_token(LocalStore::from_environment()), "amiga@example.com");
  test::TestDevice amiga_pc = test::pair_device(s.svc, amiga, "PC da amiga");
  std::string shared = test::create_space(s.svc, amiga_pc.device_token, "Projeto", "compartilhado");
  auto invited =
      test::http_post_json(s.svc.url("/spaces/invite"),
                           args({{"email", dispatchtest::kOwnerEmail}, {"space_id", shared}}), amiga_pc.device_token);
  ASSERT_EQ(test::json_bool(invited.body, "ok"), true) << invited.body;

  EXPECT_EQ(s.ok("list_invites"),
            R"([{"id":")" + shared + R"(","name":"Projeto","kind":"compartilhado","invited_by":"amiga@example.com"}])");
  EXPECT_EQ(s.ok("accept_space", args({{"id", shared}})), "null");
  EXPECT_EQ(s.ok("list_invites"), "[]");
  // The accepted space is in the list at once, with its owner: this
  // account is a member, not the owner.
  JsonValue spaces = s.ok_value("list_spaces");
  ASSERT_EQ(spaces.as_array().size(), 1u);
  EXPECT_EQ(spaces.as_array()[0].get_string("id"), shared);
  EXPECT_EQ(spaces.as_array()[0].get_string("owner"), "amiga@example.com");
  EXPECT_EQ(s.status().find("spaces")->as_array().size(), 1u);

  // Leaving it: the space and its folder settings go from this device.
  s.ok("set_space_path",
       args({{"id", shared}, {"local", (s.tmp.path() / "Projeto").string()}, {"connectionId", ""}, {"subpath", ""}}));
  ASSERT_EQ(load_space_paths(LocalStore::from_environment()).count(shared), 1u);
  EXPECT_EQ(s.ok("leave_space", args({{"id", shared}})), "null");
  EXPECT_EQ(s.ok("list_spaces"), "[]");
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).count(shared), 0u);
  EXPECT_TRUE(s.status().find("spaces")->as_array().empty());
  EXPECT_EQ(text_of(s.call("leave_space", args({{"id", shared}}))).rfind("error: ", 0), 0u);

  // Inviting from this device: someone with an account, someone without.
  std::string mine = test::create_space(s.svc, *device_token(LocalStore::from_environment()), "Meu", "compartilhado");
  JsonValue with_account = s.ok_value("invite_to_space", args({{"id", mine}, {"email", "amiga@example.com"}}));
  EXPECT_EQ(bool_member(with_account, "has_account"), true);
  EXPECT_TRUE(with_account.find("account_invite_code")->is_null());
  JsonValue without = s.ok_value("invite_to_space", args({{"id", mine}, {"email", "nova@example.com"}}));
  EXPECT_EQ(bool_member(without, "has_account"), false);
  ASSERT_NE(without.find("mail_sent"), nullptr);
  EXPECT_EQ(to_json(without).rfind(R"({"has_account":false,"account_invite_code":)", 0), 0u) << to_json(without);
  // A refusal comes back with the service's own text.
  EXPECT_EQ(
      text_of(s.call("invite_to_space", args({{"id", "nao-existe"}, {"email", "x@example.com"}}))).rfind("error: ", 0),
      0u);

  std::string link = s.ok_value("create_invite_link", R"({"maxUses":3,"expiresDays":7})").as_string();
  EXPECT_EQ(link.rfind("http", 0), 0u) << link;
}

// Without rclone every refresh fails after the listing: pairing still
// succeeds, creating answers the space the service made (an error would have
// the page make it a second time), and accepting reports the refresh's error
// though the service already did its part.
TEST(AccountCommands, RefreshFailuresAfterTheServiceCall) {
  WithService s;
  test::TempDir empty;
  s.env.set("PATH", empty.str());
  s.env.unset("TOVARA_RCLONE");
  s.env.unset("LOCALAPPDATA");

  JsonValue paired = s.pair();
  EXPECT_EQ(paired.get_string("person"), dispatchtest::kOwnerEmail);
  EXPECT_EQ(bool_member(s.status(), "paired"), true);

  auto made = s.call("create_space", args({{"name", "Fotos"},
                                           {"kind", "compartilhado"},
                                           {"folders", JsonValue::array()},
                                           {"backendKind", "nas"},
                                           {"encrypted", false},
                                           {"gdriveFolderId", ""}}));
  EXPECT_NE(text_of(made).find(R"("name":"Fotos")"), std::string::npos) << text_of(made);
  auto listed = test::http_get(s.svc.url("/spaces"), *device_token(LocalStore::from_environment()));
  EXPECT_NE(listed.body.find("\"Fotos\""), std::string::npos) << listed.body;  // it exists all the same

  test::TestAccount amiga =
      test::register_invited_account(s.svc, *device_token(LocalStore::from_environment()), "amiga@example.com");
  test::TestDevice amiga_pc = test::pair_device(s.svc, amiga, "PC da amiga");
  std::string shared = test::create_space(s.svc, amiga_pc.device_token, "Projeto", "compartilhado");
  test::http_post_json(s.svc.url("/spaces/invite"), args({{"email", dispatchtest::kOwnerEmail}, {"space_id", shared}}),
                       amiga_pc.device_token);
  EXPECT_EQ(text_of(s.call("accept_space", args({{"id", shared}}))).rfind("error: rclone nao encontrado", 0), 0u);
  EXPECT_EQ(s.ok("list_invites"), "[]");  // accepted at the service
}

}  // namespace
}  // namespace tovara
