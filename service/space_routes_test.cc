// Spaces against the real service: create, list, settings, invite, accept,
// leave, delete, the account's storage configuration, and what another
// account may not see or do.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/temp_dir.h"

namespace tovara::test {
namespace {

using nlohmann::json;

// Fails the test unless the status is 200, then parses without exceptions: a body that is not JSON
// gives a discarded value, so the checks that follow fail instead of the test aborting.
json get_json(const ControlService& svc, const std::string& path, const std::string& bearer) {
  HttpReply r = http_get(svc.url(path), bearer);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

HttpReply post(const ControlService& svc, const std::string& path, const json& body, const std::string& bearer) {
  return http_post_json(svc.url(path), body.dump(), bearer);
}

// Two accounts with one device each.
struct TwoPeople : ::testing::Test {
  // Members are built in the order they are declared, so the service is up before ana registers.
  // ana's device token also exists before bia's registration uses it, and each test starts with
  // both accounts paired.
  ControlService svc;
  TestAccount ana = register_account(svc, "ana@exemplo.com");
  TestDevice ana_pc = pair_device(svc, ana, "PC da Ana");
  TestAccount bia = register_invited_account(svc, ana_pc.device_token, "bia@exemplo.com");
  TestDevice bia_pc = pair_device(svc, bia, "PC da Bia");
};

TEST_F(TwoPeople, CreatedSpaceIsListedWithItsSettings) {
  // Asks for an encrypted space on Google Drive with two folders. The name carries spaces on both
  // sides, which spaces_create trims before checking it.
  HttpReply r = post(svc, "/spaces/create",
                     {{"backend_kind", "gdrive"},
                      {"encrypted", true},
                      {"folders", {"Fotos", "Docs"}},
                      {"gdrive_folder_id", "1AbC_d-9"},
                      {"kind", "compartilhado"},
                      {"name", " Projetos "}},
                     ana_pc.device_token);
  ASSERT_EQ(r.status, 200) << r.body;
  json created = json::parse(r.body);
  EXPECT_EQ(created["ok"], true);
  json space = created["space"];
  std::string id = space["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(space["name"], "Projetos");
  EXPECT_EQ(space["kind"], "compartilhado");
  EXPECT_EQ(space["backend_kind"], "gdrive");
  EXPECT_EQ(space["encrypted"], true);
  EXPECT_EQ(space["folders"], (json{"Fotos", "Docs"}));
  EXPECT_EQ(space["owner"], "ana@exemplo.com");
  EXPECT_EQ(space["members"], (json{{{"person", "ana@exemplo.com"}, {"status", "dono"}}}));
  // spaces_create sets r2_prefix to the new space's own id whatever the backend, so it is never
  // empty.
  EXPECT_FALSE(space["r2_prefix"].get<std::string>().empty());

  json list = get_json(svc, "/spaces", ana_pc.device_token);
  ASSERT_EQ(list["spaces"].size(), 1u);
  // The list entry must equal the create reply exactly, so both must build the same fields.
  EXPECT_EQ(list["spaces"][0], space);

  json cfg = get_json(svc, "/spaces/config?id=" + id, ana_pc.device_token);
  EXPECT_EQ(cfg["r2_prefix"], space["r2_prefix"]);
  EXPECT_EQ(cfg["backend_kind"], "gdrive");
  EXPECT_EQ(cfg["encrypted"], true);
  EXPECT_EQ(cfg["folders"], (json{"Fotos", "Docs"}));
  EXPECT_EQ(cfg["gdrive_folder_id"], "1AbC_d-9");
  // Encryption secrets: long random texts, a different pair per space.
  std::string key = cfg["crypt_key"], salt = cfg["crypt_salt"];
  // Only a lower bound on length is checked. spaces_create draws key and salt separately with
  // random_token of 32 bytes, and the check assumes nothing about their encoding.
  EXPECT_GE(key.size(), 40u);
  EXPECT_GE(salt.size(), 40u);
  EXPECT_NE(key, salt);
  // A second space must get a different random id.
  std::string other = create_space(svc, ana_pc.device_token, "Outro");
  EXPECT_NE(other, id);
}

TEST_F(TwoPeople, UnencryptedNasSpaceHasNoSecretsAndR2IsAlwaysEncrypted) {
  // With only a name, the helper makes an unencrypted NAS space. spaces_create then stores an
  // empty crypt_key but a NULL salt and drive ID, which spaces_config returns as "" and null.
  std::string nas = create_space(svc, ana_pc.device_token, "NAS");
  json cfg = get_json(svc, "/spaces/config?id=" + nas, ana_pc.device_token);
  EXPECT_EQ(cfg["backend_kind"], "nas");
  EXPECT_EQ(cfg["encrypted"], false);
  EXPECT_EQ(cfg["crypt_key"], "");
  EXPECT_TRUE(cfg["crypt_salt"].is_null());
  EXPECT_TRUE(cfg["gdrive_folder_id"].is_null());
  // folders was stored as the dump of an empty array and comes back as [].
  EXPECT_EQ(cfg["folders"], json::array());

  // encrypted false is asked for on purpose: spaces_create turns it on for every R2 space, so a
  // key and a salt are made.
  TestSpace r2;
  r2.name = "Nuvem";
  r2.backend_kind = "r2";
  r2.encrypted = false;
  std::string id = create_space(svc, ana_pc.device_token, r2);
  cfg = get_json(svc, "/spaces/config?id=" + id, ana_pc.device_token);
  EXPECT_EQ(cfg["encrypted"], true);
  EXPECT_FALSE(cfg["crypt_key"].get<std::string>().empty());
  EXPECT_TRUE(cfg["crypt_salt"].is_string());
}

TEST_F(TwoPeople, InviteAcceptLeave) {
  std::string id = create_space(svc, ana_pc.device_token, "Casa", "compartilhado");
  // The address is given in capitals yet must still find bia's confirmed account, so has_account
  // is true and no sign-up code is made.
  HttpReply inv = post(svc, "/spaces/invite", {{"email", "BIA@exemplo.com"}, {"space_id", id}}, ana_pc.device_token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  EXPECT_EQ(json::parse(inv.body)["has_account"], true);
  EXPECT_TRUE(json::parse(inv.body)["account_invite_code"].is_null());

  // Invited but not a member yet: listed under invitations only.
  EXPECT_EQ(get_json(svc, "/spaces", bia_pc.device_token)["spaces"].size(), 0u);
  // An invitation grants no access: space_access still answers none for bia, so config is 404,
  // exactly as for a stranger.
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + id), bia_pc.device_token).status, 404);
  json invites = get_json(svc, "/spaces/invites", bia_pc.device_token);
  ASSERT_EQ(invites["invites"].size(), 1u);
  EXPECT_EQ(invites["invites"][0],
            (json{{"id", id}, {"name", "Casa"}, {"kind", "compartilhado"}, {"invited_by", "ana@exemplo.com"}}));

  // Accepting deletes the invitation and inserts the membership in one transaction, so the
  // invitation list is empty afterwards.
  HttpReply acc = post(svc, "/spaces/accept", {{"space_id", id}}, bia_pc.device_token);
  ASSERT_EQ(acc.status, 200) << acc.body;
  EXPECT_EQ(get_json(svc, "/spaces/invites", bia_pc.device_token)["invites"].size(), 0u);
  json list = get_json(svc, "/spaces", bia_pc.device_token);
  ASSERT_EQ(list["spaces"].size(), 1u);
  EXPECT_EQ(list["spaces"][0]["owner"], "ana@exemplo.com");
  // Index 1 because spaces_list always puts the owner, with status "dono", first and then each
  // member.
  EXPECT_EQ(list["spaces"][0]["members"][1], (json{{"person", "bia@exemplo.com"}, {"status", "membro"}}));
  // Both see the same storage settings.
  EXPECT_EQ(get_json(svc, "/spaces/config?id=" + id, bia_pc.device_token),
            get_json(svc, "/spaces/config?id=" + id, ana_pc.device_token));

  // A member may not invite or delete; the owner may not leave.
  EXPECT_EQ(post(svc, "/spaces/invite", {{"email", "c@exemplo.com"}, {"space_id", id}}, bia_pc.device_token).status,
            403);
  // A member's access is not owner, so delete is 403 like invite. The owner's leave is refused
  // with 400 because the owner must delete instead.
  EXPECT_EQ(post(svc, "/spaces/delete", {{"space_id", id}}, bia_pc.device_token).status, 403);
  EXPECT_EQ(post(svc, "/spaces/leave", {{"space_id", id}}, ana_pc.device_token).status, 400);

  // Leaving deletes only bia's membership row and her devices' locks in the space, so ana's list
  // then holds the owner alone.
  HttpReply leave = post(svc, "/spaces/leave", {{"space_id", id}}, bia_pc.device_token);
  ASSERT_EQ(leave.status, 200) << leave.body;
  EXPECT_EQ(get_json(svc, "/spaces", bia_pc.device_token)["spaces"].size(), 0u);
  EXPECT_EQ(get_json(svc, "/spaces", ana_pc.device_token)["spaces"][0]["members"].size(), 1u);
}

TEST_F(TwoPeople, DeleteRemovesTheSpaceForEveryone) {
  std::string id = create_space(svc, ana_pc.device_token, "Casa", "compartilhado");
  // share_space makes bia a member, while the second space gets only a pending invitation, so the
  // deletion must clear members and invitations alike.
  share_space(svc, ana_pc.device_token, id, "bia@exemplo.com", bia_pc.device_token);
  std::string pending = create_space(svc, ana_pc.device_token, "Pendente", "compartilhado");
  post(svc, "/spaces/invite", {{"email", "bia@exemplo.com"}, {"space_id", pending}}, ana_pc.device_token);

  ASSERT_EQ(post(svc, "/spaces/delete", {{"space_id", id}}, ana_pc.device_token).status, 200);
  ASSERT_EQ(post(svc, "/spaces/delete", {{"space_id", pending}}, ana_pc.device_token).status, 200);
  EXPECT_EQ(get_json(svc, "/spaces", ana_pc.device_token)["spaces"].size(), 0u);
  EXPECT_EQ(get_json(svc, "/spaces", bia_pc.device_token)["spaces"].size(), 0u);
  EXPECT_EQ(get_json(svc, "/spaces/invites", bia_pc.device_token)["invites"].size(), 0u);
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + id), ana_pc.device_token).status, 404);
  // Deleting again gives 404: the space no longer exists, so named_space finds no access before
  // any owner check.
  EXPECT_EQ(post(svc, "/spaces/delete", {{"space_id", id}}, ana_pc.device_token).status, 404);
}

TEST_F(TwoPeople, ADeletedSpacesKeyIsLeftInNoFileOfTheDatabase) {
  // Another space stays on the same page of the database.
  create_space(svc, ana_pc.device_token, TestSpace{"Fica", "pessoal", "nas", true, {"f"}, ""});
  std::string id = create_space(svc, ana_pc.device_token, TestSpace{"Cofre", "pessoal", "nas", true, {"c"}, ""});
  json cfg = get_json(svc, "/spaces/config?id=" + id, ana_pc.device_token);
  std::string key = cfg["crypt_key"], salt = cfg["crypt_salt"];
  ASSERT_FALSE(key.empty());
  // spaces_delete checkpoints after its DELETE so that the key leaves the write-ahead log as well.
  ASSERT_EQ(post(svc, "/spaces/delete", {{"space_id", id}}, ana_pc.device_token).status, 200);
  // Read while the service runs: the write-ahead log is still there.
  for (const char* name : {"tovara-control.db", "tovara-control.db-wal"}) {
    std::filesystem::path file = svc.data_dir() / name;
    // A file that does not exist counts as empty and so passes; only the text of the key and the
    // salt is searched for.
    std::string bytes = std::filesystem::exists(file) ? read_file(file) : "";
    EXPECT_EQ(bytes.find(key), std::string::npos) << name;
    EXPECT_EQ(bytes.find(salt), std::string::npos) << name;
  }
}

TEST_F(TwoPeople, AnotherAccountsSpaceDoesNotExistForTheCaller) {
  // bia is neither owner, member nor invitee of this space.
  std::string id = create_space(svc, ana_pc.device_token, "Privado", "compartilhado");
  EXPECT_EQ(get_json(svc, "/spaces", bia_pc.device_token)["spaces"].size(), 0u);
  struct Case {
    const char* name;
    const char* path;
    json body;
    int status;
  } cases[] = {
      {"invite", "/spaces/invite", {{"email", "bia@exemplo.com"}, {"space_id", id}}, 404},
      {"accept without invitation", "/spaces/accept", {{"space_id", id}}, 404},
      {"leave", "/spaces/leave", {{"space_id", id}}, 404},
      {"delete", "/spaces/delete", {{"space_id", id}}, 404},
  };
  // Every route must answer 404 rather than 403, so bia cannot learn that the space exists. Accept
  // is 404 because its DELETE matches no invitation.
  for (const auto& c : cases) {
    HttpReply r = post(svc, c.path, c.body, bia_pc.device_token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json_bool(r.body, "ok"), false) << c.name;
  }
  HttpReply cfg = http_get(svc.url("/spaces/config?id=" + id), bia_pc.device_token);
  EXPECT_EQ(cfg.status, 404);
  // The refusal body must carry none of the space's settings.
  EXPECT_EQ(cfg.body.find("crypt_key"), std::string::npos);
  // Still there for its owner.
  EXPECT_EQ(get_json(svc, "/spaces", ana_pc.device_token)["spaces"].size(), 1u);
}

TEST_F(TwoPeople, CreateAndInviteRefusals) {
  // ana owns a personal and a shared space, and bia is a member of the shared one, so the invite
  // cases have something to collide with.
  std::string personal = create_space(svc, ana_pc.device_token, "Meu");
  std::string shared = create_space(svc, ana_pc.device_token, "Nosso", "compartilhado");
  share_space(svc, ana_pc.device_token, shared, "bia@exemplo.com", bia_pc.device_token);
  json base = {{"backend_kind", "nas"},  {"encrypted", false}, {"folders", json::array()},
               {"gdrive_folder_id", ""}, {"kind", "pessoal"},  {"name", "X"}};
  // Copies the valid base body and replaces one field, so each create case breaks exactly one
  // rule.
  auto with = [&](const char* key, json value) {
    json b = base;
    b[key] = std::move(value);
    return b;
  };
  struct Case {
    const char* name;
    const char* path;
    json body;
    int status;
  } cases[] = {
      {"blank name", "/spaces/create", with("name", "  "), 400},
      {"name not a string", "/spaces/create", with("name", 7), 400},
      {"unknown kind", "/spaces/create", with("kind", "publico"), 400},
      {"unknown backend", "/spaces/create", with("backend_kind", "ftp"), 400},
      {"encrypted not a boolean", "/spaces/create", with("encrypted", "sim"), 400},
      {"folders not a list", "/spaces/create", with("folders", "Fotos"), 400},
      {"folder with a slash", "/spaces/create", with("folders", {"a/b"}), 400},
      {"folder dot-dot", "/spaces/create", with("folders", {".."}), 400},
      {"folder not a string", "/spaces/create", with("folders", {1}), 400},
      {"invite to a personal space", "/spaces/invite", {{"email", "c@exemplo.com"}, {"space_id", personal}}, 400},
      {"invite oneself", "/spaces/invite", {{"email", "ana@exemplo.com"}, {"space_id", shared}}, 400},
      {"invite a member", "/spaces/invite", {{"email", "bia@exemplo.com"}, {"space_id", shared}}, 409},
      {"invite a bad address", "/spaces/invite", {{"email", "sem-arroba"}, {"space_id", shared}}, 400},
      {"invite without space", "/spaces/invite", {{"email", "c@exemplo.com"}}, 400},
  };
  // A blank name is trimmed to empty, "a/b" and ".." fail valid_folder_name, a personal space or
  // oneself gives 400, and an existing member gives 409.
  for (const auto& c : cases) {
    HttpReply r = post(svc, c.path, c.body, ana_pc.device_token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json_bool(r.body, "ok"), false) << c.name;
  }
  // No create case left a space behind: only the two made above are listed.
  EXPECT_EQ(get_json(svc, "/spaces", ana_pc.device_token)["spaces"].size(), 2u);
  // Without a device token nothing is answered but the refusal.
  for (const char* path : {"/spaces", "/spaces/invites", "/config", "/spaces/config?id=x"}) {
    HttpReply r = http_get(svc.url(path));
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(json_bool(r.body, "ok"), false) << path;
  }
  // An empty token string is refused like a missing one.
  EXPECT_EQ(post(svc, "/spaces/create", base, "").status, 401);
}

// A settings file with the service's R2 credentials.
std::filesystem::path r2_settings(TempDir& dir) {
  // No endpoint is set, so account_config builds it from the account id. Both keys plus the
  // account id make R2Settings::configured true.
  return dir.write_file("settings.json", R"({"r2-account-id":"acc123","r2-access-key-id":"AKID",)"
                                         R"("r2-secret-access-key":"s3cr3t"})");
}

TEST(AccountConfig, R2CredentialsComeFromTheServicesSettings) {
  {
    // The first service has no settings file and lives only in this block, so it is gone before
    // the second one starts. Without R2 settings, config is null.
    ControlService svc;
    TestAccount a = register_account(svc, "a@exemplo.com");
    TestDevice d = pair_device(svc, a);
    EXPECT_TRUE(get_json(svc, "/config", d.device_token)["config"].is_null());
  }
  TempDir dir;
  ControlService svc({"--config", r2_settings(dir).string()});
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice d = pair_device(svc, a);
  // account_config hands out credentials only to an account with an R2 space, so one is made
  // first.
  TestSpace on_r2{"Fotos", "compartilhado", "r2", true, {}, ""};
  std::string space = create_space(svc, d.device_token, on_r2);
  json cfg = get_json(svc, "/config", d.device_token);
  std::string conf = cfg["config"]["r2_conf"];
  EXPECT_NE(conf.find("type = s3\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("access_key_id = AKID\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("secret_access_key = s3cr3t\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("endpoint = https://acc123.r2.cloudflarestorage.com\n"), std::string::npos) << conf;
  // The section header is not in the text: the device adds it.
  EXPECT_EQ(conf.find("[r2]"), std::string::npos);
  // The secret never reaches the log.
  EXPECT_EQ(svc.stderr_text().find("s3cr3t"), std::string::npos);
}

// The credentials open the bucket of every R2 space: they go only to an
// account that owns or belongs to an R2 space, while it does.
TEST(AccountConfig, R2CredentialsOnlyWhileTheAccountHasAnR2Space) {
  TempDir dir;
  ControlService svc({"--config", r2_settings(dir).string()});
  TestAccount ana = register_account(svc, "ana@exemplo.com");
  TestDevice ana_pc = pair_device(svc, ana);
  TestAccount bia = register_invited_account(svc, ana_pc.device_token, "bia@exemplo.com");
  TestDevice bia_pc = pair_device(svc, bia);
  // A non-null config means the credentials were handed out.
  auto has_r2 = [&](const TestDevice& pc) { return !get_json(svc, "/config", pc.device_token)["config"].is_null(); };

  EXPECT_FALSE(has_r2(ana_pc)) << "no space yet";
  create_space(svc, ana_pc.device_token, "Casa", "compartilhado");
  // Casa is on NAS by the helper's default, and account_config counts only spaces whose
  // backend_kind is 'r2'.
  EXPECT_FALSE(has_r2(ana_pc)) << "a NAS space only";
  std::string space = create_space(svc, ana_pc.device_token, TestSpace{"Fotos", "compartilhado", "r2", true, {}, ""});
  EXPECT_TRUE(has_r2(ana_pc));

  ASSERT_EQ(post(svc, "/spaces/invite", {{"email", bia.email}, {"space_id", space}}, ana_pc.device_token).status, 200);
  // The query looks at ownership and membership only, so a pending invitation gives nothing.
  EXPECT_FALSE(has_r2(bia_pc)) << "invited, not a member";
  ASSERT_EQ(post(svc, "/spaces/accept", {{"space_id", space}}, bia_pc.device_token).status, 200);
  EXPECT_TRUE(has_r2(bia_pc));
  ASSERT_EQ(post(svc, "/spaces/leave", {{"space_id", space}}, bia_pc.device_token).status, 200);
  EXPECT_FALSE(has_r2(bia_pc)) << "left";
  ASSERT_EQ(post(svc, "/spaces/delete", {{"space_id", space}}, ana_pc.device_token).status, 200);
  // After the deletion ana keeps the NAS space, which still gives no credentials.
  EXPECT_FALSE(has_r2(ana_pc)) << "deleted";
}

}  // namespace
}  // namespace tovara::test
