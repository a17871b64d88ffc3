// Replies a sound control service never sends (ids that are no names,
// settings whose values break lines, settings that do not decode), from a
// scripted responder. The refresh against the real service is in
// tests/refresh_test.cc.
#include "sync/refresh.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/connections_file.h"
#include "control/control_client.h"
#include "control/scripted_responder.h"
#include "control/spaces_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/engine.h"

namespace tovara {
namespace {

using test::ScriptedResponder;
using test::TempDir;
using ::testing::ElementsAre;

// One JSON body that reads both as the space list (GET /spaces) and as every
// space's settings (GET /spaces/config): the readers skip the keys of the
// other record.
std::string body(const std::string& spaces, const std::string& settings) {
  return "{\"spaces\":[" + spaces + "]" + (settings.empty() ? "" : "," + settings) + "}";
}

std::string space_json(const std::string& id, const std::string& backend, bool encrypted = false) {
  return "{\"id\":\"" + id + "\",\"name\":\"N " + id +
         "\",\"kind\":\"pessoal\",\"r2_prefix\":\"x\","
         "\"backend_kind\":\"" +
         backend + "\",\"encrypted\":" + (encrypted ? "true" : "false") +
         ",\"owner\":\"o@x\",\"members\":[{\"person\":\"o@x\",\"status\":\"owner\"}]}";
}

struct Fixture {
  TempDir home{"tovara-refresh-unit-"};
  test::ScopedEnv env;
  std::unique_ptr<ScriptedResponder> responder;
  std::shared_ptr<Engine> engine;
  std::string nas_connection;

  explicit Fixture(const std::string& reply_body) {
    env.set("APPDATA", home.str());
    env.set("TOVARA_DEVICE_TOKEN", "token-de-teste");
    env.unset("TOVARA_BASE_CONF");
    responder = std::make_unique<ScriptedResponder>(ScriptedResponder::reply(200, "application/json", reply_body));
    auto client = ControlClient::create(responder->base_url(), std::chrono::seconds(5));
    EXPECT_TRUE(client.ok());
    EngineParts parts;
    parts.app_dir = home.path() / "tovara";
    parts.control = std::make_shared<ControlClient>(std::move(*client));
    engine = std::make_shared<Engine>(std::move(parts));
    auto conn = create_connection(LocalStore::from_environment(), "nas", "", "", home.make_dir("nas").string());
    EXPECT_TRUE(conn.ok());
    nas_connection = conn->id;
  }
  int placed = 0;
  void place(const std::string& id) {
    std::string n = std::to_string(++placed);
    EXPECT_TRUE(save_space_path(LocalStore::from_environment(), id, home.make_dir("local" + n).string(), nas_connection,
                                "sub" + n)
                    .ok());
  }
  std::vector<std::string> active_ids() {
    std::vector<std::string> ids;
    for (const auto& s : engine->spaces.list()) ids.push_back(s.id);
    return ids;
  }
  std::vector<std::string> status_ids() {
    std::vector<std::string> ids;
    for (const auto& s : engine->status.spaces()) ids.push_back(s.id);
    return ids;
  }
};

TEST(SpaceId, OnlyNameCharacters) {
  EXPECT_TRUE(valid_space_id("a0_-Z"));
  EXPECT_TRUE(valid_space_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_space_id(std::string(129, 'a')));
  for (const char* bad : {"", "../x", "a/b", "a b", "a]", "a\n[b]", "a.b", "é", "a:b"})
    EXPECT_FALSE(valid_space_id(bad)) << bad;
}

TEST(RefreshReplies, SpaceWithAnIdThatIsNoNameIsSkippedAndNothingIsWritten) {
  Fixture f(body(space_json("../../evil", "nas") + "," + space_json("ok-1", "nas"),
                 "\"r2_prefix\":\"p\",\"crypt_key\":\"k\""));
  f.place("../../evil");
  f.place("ok-1");
  auto r = refresh_spaces(*f.engine);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(f.status_ids(), ElementsAre("ok-1"));
  EXPECT_THAT(f.active_ids(), ElementsAre("ok-1"));
  EXPECT_FALSE(std::filesystem::exists(f.home.path() / "evil.filter"));
  EXPECT_FALSE(std::filesystem::exists(f.home.path() / "tovara/evil.filter"));
  // Only the valid space's settings were asked for.
  for (const auto& req : f.responder->requests()) EXPECT_EQ(req.target.find("evil"), std::string::npos) << req.target;
}

TEST(RefreshReplies, ValueWithALineBreakFailsOnlyThatSpace) {
  // The same settings for both: the R2 space writes r2_prefix into the
  // configuration, the unencrypted NAS space writes nothing of them.
  Fixture f(body(space_json("r2sp", "r2") + "," + space_json("nassp", "nas"),
                 "\"r2_prefix\":\"p\\n[r2crypt-nassp]\\ntype = local\",\"crypt_key\":\"k\""));
  f.place("r2sp");
  f.place("nassp");
  auto r = refresh_spaces(*f.engine);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(f.status_ids(), ElementsAre("r2sp", "nassp"));
  EXPECT_THAT(f.active_ids(), ElementsAre("nassp"));
  EXPECT_EQ(test::read_file(f.engine->gen_conf), "");
  MutexLock lock(f.engine->refresh_mu);
  EXPECT_EQ(f.engine->configs.count("r2sp"), 0u);
}

TEST(RefreshReplies, FolderWithALineBreakFailsOnlyThatSpace) {
  Fixture f(body(space_json("s1", "nas"), "\"r2_prefix\":\"p\",\"crypt_key\":\"k\",\"folders\":[\"docs\\n- /**\"]"));
  f.place("s1");
  ASSERT_TRUE(refresh_spaces(*f.engine).ok());
  EXPECT_TRUE(f.active_ids().empty());
  EXPECT_FALSE(std::filesystem::exists(f.home.path() / "tovara/filters/s1.filter"));
}

// The space stays in the list, marked with why it cannot run, so the round
// reports it instead of passing it over.
TEST(RefreshReplies, SettingsThatDoNotDecodeMarkTheSpaceUnavailable) {
  Fixture f(body(space_json("s1", "nas"), ""));  // no r2_prefix, no crypt_key
  f.place("s1");
  ASSERT_TRUE(refresh_spaces(*f.engine).ok());
  EXPECT_THAT(f.status_ids(), ElementsAre("s1"));
  EXPECT_TRUE(f.engine->status.spaces()[0].configured);
  EXPECT_THAT(f.active_ids(), ElementsAre("s1"));
  EXPECT_THAT(f.engine->spaces.find("s1")->unavailable.value_or(""),
              ::testing::StartsWith("config falhou: resposta GET /spaces/config?id=s1: "));
  EXPECT_EQ(test::read_file(f.engine->gen_conf), "");
}

TEST(RefreshReplies, WithoutRcloneTheListsStayAsTheyWere) {
  Fixture f(body(space_json("s1", "nas"), "\"r2_prefix\":\"p\",\"crypt_key\":\"k\""));
  f.place("s1");
  {
    test::ScopedEnv env;
    env.unset("TOVARA_RCLONE");
    env.set("PATH", f.home.str());  // no rclone here
    env.unset("LOCALAPPDATA");
    auto r = refresh_spaces(*f.engine);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost().rfind("rclone nao encontrado", 0), 0u);
  }
  EXPECT_TRUE(f.status_ids().empty());
  EXPECT_TRUE(f.active_ids().empty());
  // The filter file was written before the failure.
  EXPECT_TRUE(std::filesystem::exists(f.home.path() / "tovara/filters/s1.filter"));
  EXPECT_EQ(f.engine->generation.load(), 0u);

  ASSERT_TRUE(refresh_spaces(*f.engine).ok());
  EXPECT_THAT(f.active_ids(), ElementsAre("s1"));
  EXPECT_EQ(f.engine->generation.load(), 1u);
}

TEST(RefreshReplies, DriveSpacesAndOtherKinds) {
  Fixture f(body(space_json("gd1", "gdrive") + "," + space_json("gd2", "gdrive") + "," + space_json("gd3", "gdrive") +
                     "," + space_json("other", "s3"),
                 "\"r2_prefix\":\"prefixo\",\"crypt_key\":\"k\",\"gdrive_folder_id\":\"0Ab\""));
  auto with_token = create_connection(LocalStore::from_environment(), "gdrive", "", "{\"access_token\":\"ya29\"}", "");
  ASSERT_TRUE(with_token.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // ids are made of the time
  auto without_token = create_connection(LocalStore::from_environment(), "gdrive", "", "", "");
  ASSERT_TRUE(without_token.ok());
  ASSERT_NE(with_token->id, without_token->id);
  // gd1: token and folder; gd2: token, no folder; gd3: a connection without token.
  ASSERT_TRUE(
      save_space_path(LocalStore::from_environment(), "gd1", f.home.make_dir("gd1").string(), with_token->id, "").ok());
  ASSERT_TRUE(
      save_space_path(LocalStore::from_environment(), "gd3", f.home.make_dir("gd3").string(), without_token->id, "")
          .ok());
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "other", f.home.make_dir("other").string(), "", "").ok());
  SpacePathsMap map = load_space_paths(LocalStore::from_environment());
  map["gd2"] = SpacePaths{"", with_token->id, "", false, "", ""};
  ASSERT_TRUE(save_space_paths(LocalStore::from_environment(), map).ok());

  ASSERT_TRUE(refresh_spaces(*f.engine).ok());
  std::vector<SpaceStatus> st = f.engine->status.spaces();
  std::vector<ActiveSpace> spaces = f.engine->spaces.list();
  ASSERT_EQ(st.size(), 4u);
  EXPECT_TRUE(st[0].configured);
  EXPECT_FALSE(st[0].needs_gdrive_auth);
  EXPECT_FALSE(st[1].configured);
  EXPECT_FALSE(st[1].needs_gdrive_auth);
  EXPECT_FALSE(st[2].configured);
  EXPECT_TRUE(st[2].needs_gdrive_auth);
  EXPECT_TRUE(st[3].configured);
  ASSERT_EQ(spaces.size(), 2u);
  // An empty sub-path: the Drive folder is the settings' prefix.
  EXPECT_EQ(spaces[0].remote, "gd-gd1:prefixo");
  EXPECT_EQ(spaces[0].gdrive_subpath, "prefixo");
  EXPECT_EQ(spaces[0].gdrive_token, "{\"access_token\":\"ya29\"}");
  // Any other kind is R2, encrypted whatever the list says; no "[r2]" part
  // without a space of the kind "r2".
  EXPECT_EQ(spaces[1].remote, "r2crypt-other:");
  std::string conf = test::read_file(f.engine->gen_conf);
  EXPECT_EQ(conf.rfind("\n[gd-gd1]\ntype = drive\nscope = drive\ntoken = {\"access_token\":\"ya29\"}\n"
                       "root_folder_id = 0Ab\n\n[r2crypt-other]\n",
                       0),
            0u)
      << conf;
}

// Settings stored before folders were checked (or written by hand): a
// subfolder that would leave its connection and a relative local folder
// make the space sync nowhere; "~" is the home folder.
TEST(RefreshReplies, StoredFoldersOutsideTheirPlaceAreNotSynced) {
  struct Case {
    const char* id;
    std::string local;  // under the fixture's folder unless it starts with "~" or is relative
    const char* backend;
    const char* subpath;
    bool configured;
  };
  const Case cases[] = {
      {"inside", "", "nas", "a/b", true},          {"slash", "", "nas", "/fora", false},
      {"up", "", "nas", "../fora", false},         {"updeep", "", "nas", "a/../../fora", false},
      {"trailing", "", "nas", "a/", true},         {"gdup", "", "gdrive", "../fora", false},
      {"relative", "Relativo", "nas", "a", false}, {"home", "~/Sync/Casa", "nas", "casa", true},
      {"relroot", "", "nas", "a", false},  // on a connection whose root was stored relative
  };
  std::string listed;
  for (const auto& c : cases) listed += (listed.empty() ? "" : ",") + space_json(c.id, c.backend);
  Fixture f(body(listed, "\"r2_prefix\":\"p\",\"crypt_key\":\"k\""));
  f.env.set("HOME", f.home.make_dir("casa").string());
  auto drive = create_connection(LocalStore::from_environment(), "gdrive", "", "{\"access_token\":\"x\"}", "");
  ASSERT_TRUE(drive.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // ids are made of the time
  auto relative = create_connection(LocalStore::from_environment(), "nas", "", "", "nas-relativo");
  ASSERT_TRUE(relative.ok());
  SpacePathsMap map;
  for (const auto& c : cases) {
    std::string local = c.local.empty() ? f.home.make_dir(std::string("local-") + c.id).string() : c.local;
    std::string conn = std::string(c.backend) == "nas" ? f.nas_connection : drive->id;
    if (std::string(c.id) == "relroot") conn = relative->id;
    map[c.id] = SpacePaths{local, conn, c.subpath, true, "", ""};
  }
  ASSERT_TRUE(save_space_paths(LocalStore::from_environment(), map).ok());
  ASSERT_TRUE(refresh_spaces(*f.engine).ok());
  std::vector<SpaceStatus> st = f.engine->status.spaces();
  ASSERT_EQ(st.size(), std::size(cases));
  for (std::size_t i = 0; i < st.size(); ++i) {
    EXPECT_EQ(st[i].configured, cases[i].configured) << cases[i].id;
    if (!cases[i].configured && cases[i].local.empty()) {  // the subfolder or the root is at fault
      EXPECT_FALSE(st[i].remote_path.has_value()) << cases[i].id;
    }
    // The page sees what is stored.
    EXPECT_EQ(st[i].subpath, cases[i].subpath) << cases[i].id;
  }
  EXPECT_FALSE(st[6].local_path.has_value());
  EXPECT_EQ(st[7].local_path, (f.home.path() / "casa/Sync/Casa").string());
  EXPECT_EQ(st[7].remote_path, (f.home.path() / "nas/casa").string());
  EXPECT_EQ(st[7].connection_id, f.nas_connection);
  EXPECT_THAT(f.active_ids(), ElementsAre("inside", "trailing", "home"));
  EXPECT_TRUE(std::filesystem::is_directory(f.home.path() / "casa/Sync/Casa"));
}

TEST(RefreshReplies, ListFailureKeepsEverything) {
  Fixture f("<html>erro</html>");
  auto r = refresh_spaces(*f.engine);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "listar espaços");
  EXPECT_EQ(r.error().chain().at(1), "resposta GET /spaces");
}

}  // namespace
}  // namespace tovara
