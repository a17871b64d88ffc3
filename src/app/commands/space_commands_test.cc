#include "app/commands/space_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include <fstream>

#include "app/commands/commands_testing.h"
#include "app/commands/subfolders.h"
#include "control/spaces_file.h"
#include "platform/captured_stdout_testing.h"
#include "platform/folder_paths.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;
using dispatchtest::args;
using dispatchtest::bool_member;
using dispatchtest::int_member;
using dispatchtest::text_of;
using dispatchtest::WithService;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

const JsonValue& first_space(const JsonValue& status) { return status.find("spaces")->as_array().at(0); }

// A NAS space driven end to end through its commands, with real rclone:
// its connection, its folder here, the first run through activation, a
// deletion held by a round and released by confirmation, pausing and
// deleting it.
TEST(SpaceCommands, ANasSpaceFromConnectionToDeletion) {
  WithService s;
  s.pair();
  const fs::path root = s.tmp.path() / "nas";
  const fs::path local = s.tmp.path() / "Fotos";
  fs::create_directories(root);

  JsonValue conn = s.ok_value(
      "add_connection", args({{"kind", "nas"}, {"label", " "}, {"token", ""}, {"nasRoot", " " + root.string() + " "}}));
  std::string conn_id = conn.get_string("id").value_or("");
  EXPECT_EQ(conn_id.rfind("nas-", 0), 0u);
  EXPECT_EQ(to_json(conn),
            R"({"id":")" + conn_id + R"(","kind":"nas","label":"NAS","detail":")" + root.string() + R"("})");
  // Made within the same millisecond or not, two connections never share an id.
  JsonValue drive =
      s.ok_value("add_connection", args({{"kind", "gdrive"}, {"label", ""}, {"token", "{\"t\":1}"}, {"nasRoot", ""}}));
  JsonValue drive2 = s.ok_value("add_connection",
                                args({{"kind", "gdrive"}, {"label", "Meu Drive"}, {"token", "{}"}, {"nasRoot", ""}}));
  EXPECT_EQ(drive.get_string("label"), "Google Drive");
  EXPECT_EQ(drive.get_string("detail"), "");
  EXPECT_NE(drive.get_string("id"), drive2.get_string("id"));
  EXPECT_EQ(s.ok("remove_connection", args({{"id", *drive.get_string("id")}})), "null");
  JsonValue conns = s.ok_value("list_connections");
  ASSERT_EQ(conns.as_array().size(), 2u);
  EXPECT_EQ(conns.as_array()[0].get_string("id"), conn_id);
  EXPECT_EQ(conns.as_array()[1].get_string("id"), drive2.get_string("id"));
  EXPECT_EQ(to_json(conns).find("\"t\""), std::string::npos);  // no Drive token reaches the page

  JsonValue made = s.ok_value("create_space", args({{"name", "Fotos"},
                                                    {"kind", "pessoal"},
                                                    {"folders", JsonValue::array()},
                                                    {"backendKind", "nas"},
                                                    {"encrypted", false},
                                                    {"gdriveFolderId", ""}}));
  const std::string id = made.get_string("id").value_or("");
  EXPECT_EQ(made.get_string("owner"), dispatchtest::kOwnerEmail);
  EXPECT_EQ(made.get_string("backend_kind"), "nas");
  JsonValue listed = s.ok_value("list_spaces");
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(bool_member(listed.as_array()[0], "configured"), false);
  EXPECT_EQ(listed.as_array()[0].get_string("owner"), dispatchtest::kOwnerEmail);
  EXPECT_TRUE(listed.as_array()[0].find("local_path")->is_null());

  s.engine->dirty.store(false);
  EXPECT_EQ(s.ok("set_space_path",
                 args({{"id", id}, {"local", local.string()}, {"connectionId", conn_id}, {"subpath", "fotos"}})),
            "null");
  EXPECT_TRUE(s.engine->dirty.load());
  JsonValue st = s.status();
  EXPECT_EQ(bool_member(first_space(st), "configured"), true);
  EXPECT_EQ(first_space(st).get_string("local_path"), local.string());
  EXPECT_EQ(first_space(st).get_string("remote_path"), (root / "fotos").string());
  EXPECT_EQ(bool_member(first_space(st), "activated"), false);

  write_text(local / "a.txt", "a");
  write_text(local / "b.txt", "b");
  write_text(local / "sub/c.txt", "c");
  EXPECT_EQ(s.ok("space_activate", args({{"id", id}})), "null");
  s.settle();
  st = s.status();
  EXPECT_EQ(st.get_string("state"), "ocioso") << to_json(st);
  EXPECT_FALSE(st.find("last")->is_null());
  EXPECT_EQ(bool_member(first_space(st), "activated"), true);
  EXPECT_TRUE(fs::exists(root / "fotos/sub/c.txt"));

  // A deletion: the round holds it, the preview counts it, the confirmed
  // run carries it out.
  fs::remove(local / "b.txt");
  EXPECT_EQ(s.ok("sync_now"), "null");
  s.settle();
  st = s.status();
  ASSERT_FALSE(first_space(st).find("pending")->is_null()) << to_json(st);
  EXPECT_EQ(int_member(*first_space(st).find("pending"), "deletes"), 1);
  EXPECT_TRUE(fs::exists(root / "fotos/b.txt"));
  EXPECT_EQ(s.ok("space_preview", args({{"id", id}})),
            R"({"to_remote":0,"to_local":0,"deletes":1,"first":false,"error":null,"cause":null})");
  EXPECT_EQ(s.ok("space_confirm", args({{"id", id}})), "null");
  s.settle();
  st = s.status();
  EXPECT_TRUE(first_space(st).find("pending")->is_null()) << to_json(st);
  EXPECT_FALSE(fs::exists(root / "fotos/b.txt"));
  EXPECT_EQ(st.get_string("state"), "ocioso");

  EXPECT_EQ(s.ok("space_pause", args({{"id", id}, {"extra", true}})), "null");
  EXPECT_EQ(bool_member(first_space(s.status()), "activated"), false);
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).at(id).activated, false);

  EXPECT_EQ(s.ok("delete_space", args({{"id", id}})), "null");
  EXPECT_EQ(s.ok("list_spaces"), "[]");
  EXPECT_EQ(s.status().find("spaces")->as_array().size(), 0u);
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).count(id), 0u);
  // Its files stay where they are.
  EXPECT_TRUE(fs::exists(local / "a.txt"));
}

// A confirmation is of what this process showed. Deletions this process
// never held (a --sync-once run held them, or the program before a
// restart) are not carried out on its word: they are previewed and held
// now, for the person to look at; confirmed then, they go. With nothing
// held and nothing to delete, the answer says there is nothing to confirm.
TEST(SpaceCommands, AConfirmationOfAHoldNotMadeHereHoldsThePreviewOfNow) {
  WithService s;
  s.pair();
  const fs::path root = s.tmp.path() / "nas";
  const fs::path local = s.tmp.path() / "Notas";
  fs::create_directories(root);
  JsonValue conn = s.ok_value("add_connection",
                              args({{"kind", "nas"}, {"label", "NAS"}, {"token", ""}, {"nasRoot", root.string()}}));
  std::string id = test::create_space(s.svc, *device_token(LocalStore::from_environment()), "Notas");
  write_text(local / "a.txt", "a");
  write_text(local / "b.txt", "b");
  ASSERT_EQ(
      s.ok("set_space_path",
           args({{"id", id}, {"local", local.string()}, {"connectionId", *conn.get_string("id")}, {"subpath", "n"}})),
      "null");
  ASSERT_EQ(s.ok("space_activate", args({{"id", id}})), "null");
  s.settle();
  ASSERT_TRUE(fs::exists(root / "n/b.txt"));

  fs::remove(local / "b.txt");
  EXPECT_EQ(text_of(s.call("space_confirm", args({{"id", id}}))), "error: " + std::string(kConfirmShownAgain));
  s.settle();
  JsonValue st = s.status();
  ASSERT_FALSE(first_space(st).find("pending")->is_null()) << to_json(st);
  EXPECT_EQ(int_member(*first_space(st).find("pending"), "deletes"), 1);
  EXPECT_TRUE(fs::exists(root / "n/b.txt"));  // nothing let through

  EXPECT_EQ(s.ok("space_confirm", args({{"id", id}})), "null");
  s.settle();
  EXPECT_FALSE(fs::exists(root / "n/b.txt"));
  EXPECT_TRUE(first_space(s.status()).find("pending")->is_null());

  EXPECT_EQ(text_of(s.call("space_confirm", args({{"id", id}}))), "error: " + std::string(kNothingToConfirm));
  EXPECT_TRUE(fs::exists(root / "n/a.txt"));
}

TEST(SpaceCommands, FailuresOfTheLocalSteps) {
  WithService s;
  s.pair();
  std::string id = test::create_space(s.svc, *device_token(LocalStore::from_environment()), "Docs");
  // A blank local folder removes the entry; the refresh still runs.
  ASSERT_EQ(s.ok("set_space_path", args({{"id", id}, {"local", "/tmp/x"}, {"connectionId", ""}, {"subpath", ""}})),
            "null");
  s.engine->dirty.store(false);
  EXPECT_EQ(s.ok("set_space_path", args({{"id", id}, {"local", "   "}, {"connectionId", ""}, {"subpath", ""}})),
            "null");
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).count(id), 0u);
  EXPECT_TRUE(s.engine->dirty.load());

  // A spaces.json that cannot be read is kept, and the command says so;
  // the round flag stays as it was.
  write_text(s.tmp.path() / "tovara/spaces.json", "{ quebrado");
  s.engine->dirty.store(false);
  EXPECT_EQ(
      text_of(s.call("set_space_path", args({{"id", id}, {"local", "/tmp/y"}, {"connectionId", ""}, {"subpath", ""}})))
          .rfind("error: gravar spaces.json: o arquivo existente não pôde ser lido e foi mantido", 0),
      0u);
  EXPECT_FALSE(s.engine->dirty.load());
  EXPECT_EQ(text_of(s.call("space_activate", args({{"id", id}}))).rfind("error: gravar spaces.json", 0), 0u);
  fs::remove(s.tmp.path() / "tovara/spaces.json");

  // A space without a folder here: activation changes nothing and its run
  // does nothing.
  EXPECT_EQ(s.ok("space_activate", args({{"id", id}})), "null");
  s.settle();
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).count(id), 0u);
  EXPECT_TRUE(s.status().find("last")->is_null());

  // The service refuses: nothing local changes.
  EXPECT_EQ(text_of(s.call("delete_space", args({{"id", "nao-existe"}}))).rfind("error: ", 0), 0u);
  // A confirmation of an unknown space says there is nothing to confirm.
  EXPECT_EQ(text_of(s.call("space_confirm", args({{"id", "nao-existe"}}))), "error: " + std::string(kNothingToConfirm));
  EXPECT_EQ(
      s.ok("space_preview", args({{"id", "nao-existe"}})),
      R"({"to_remote":0,"to_local":0,"deletes":0,"first":false,"error":"espaço sem caminho configurado","cause":null})");
}

// With the service gone, the commands whose refresh fails say so, but
// what they stored stays; those that drop a failed refresh answer anyway.
TEST(SpaceCommands, RefreshFailuresWithTheServiceDown) {
  WithService s;
  s.pair();
  std::string id = test::create_space(s.svc, *device_token(LocalStore::from_environment()), "Docs");
  ASSERT_EQ(s.ok_value("list_spaces").as_array().size(), 1u);
  s.svc.stop();

  JsonValue conn =
      s.ok_value("add_connection", args({{"kind", "nas"}, {"label", "Casa"}, {"token", ""}, {"nasRoot", "/mnt/nas"}}));
  EXPECT_EQ(conn.get_string("label"), "Casa");
  EXPECT_EQ(s.ok_value("list_spaces").as_array().size(), 1u);  // the list as the engine holds it

  s.engine->dirty.store(false);
  auto set =
      s.call("set_space_path",
             args({{"id", id}, {"local", "/tmp/docs"}, {"connectionId", *conn.get_string("id")}, {"subpath", "docs"}}));
  EXPECT_EQ(text_of(set).rfind("error: listar espaços: rede GET /spaces", 0), 0u) << text_of(set);
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).at(id).local, "/tmp/docs");
  EXPECT_FALSE(s.engine->dirty.load());
  EXPECT_EQ(
      text_of(s.call("remove_connection", args({{"id", *conn.get_string("id")}}))).rfind("error: listar espaços", 0),
      0u);
  EXPECT_EQ(s.ok("list_connections"), "[]");
  EXPECT_EQ(text_of(s.call("space_activate", args({{"id", id}}))).rfind("error: listar espaços", 0), 0u);
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).at(id).activated);
  s.settle();
  EXPECT_TRUE(s.status().find("last")->is_null());  // no run was started
}

// The threads answer at once and log their failure once, with their prefix;
// a round asked for while another runs does nothing and logs nothing, and a
// confirmation waits for it.
TEST(SpaceCommands, CommandThreadsLogTheirFailures) {
  WithService s;
  s.pair();
  const fs::path root = s.tmp.path() / "nas-que-e-arquivo";
  write_text(root, "não é pasta");
  JsonValue conn = s.ok_value("add_connection",
                              args({{"kind", "nas"}, {"label", "NAS"}, {"token", ""}, {"nasRoot", root.string()}}));
  std::string id = test::create_space(s.svc, *device_token(LocalStore::from_environment()), "Quebrado");
  const fs::path local = s.tmp.path() / "Quebrado";
  write_text(local / "a.txt", "a");
  ASSERT_EQ(
      s.ok("set_space_path",
           args({{"id", id}, {"local", local.string()}, {"connectionId", *conn.get_string("id")}, {"subpath", "q"}})),
      "null");

  {
    test::CapturedStdout out;
    EXPECT_EQ(s.ok("space_activate", args({{"id", id}})), "null");
    s.settle();
    // Held here (as a round holds it), so the confirmation runs it.
    s.engine->held.hold(id, Preview{0, 0, 1, false, std::nullopt, std::nullopt});
    EXPECT_EQ(s.ok("space_confirm", args({{"id", id}})), "null");
    s.settle();
    std::string log = out.text();
    EXPECT_NE(log.find("activate sync: "), std::string::npos) << log;
    EXPECT_NE(log.find("confirm sync: "), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  }
  EXPECT_EQ(s.status().get_string("state"), "erro");

  // While a run is in progress, a round asked for does nothing; a
  // confirmation waits for the run and then runs.
  JsonValue before = s.status();
  s.engine->running.store(true);
  {
    test::CapturedStdout out;
    EXPECT_EQ(s.ok("sync_now"), "null");
    s.settle();
    EXPECT_EQ(out.text().find("sync"), std::string::npos);
    EXPECT_EQ(to_json(s.status()), to_json(before));
  }
  {
    test::CapturedStdout out;
    s.engine->held.hold(id, Preview{0, 0, 1, false, std::nullopt, std::nullopt});
    EXPECT_EQ(s.ok("space_confirm", args({{"id", id}})), "null");
    while (s.engine->round_end.waiting() == 0) std::this_thread::yield();
    s.engine->running.store(false);
    s.engine->round_end.notify();
    s.settle();
    EXPECT_NE(out.text().find("confirm sync: "), std::string::npos) << out.text();
  }
}

TEST(SpaceCommands, SyncNowLogsTheRoundsFailure) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("APPDATA", tmp.str());
  env.set("PATH", tmp.str());  // no rclone anywhere
  env.unset("TOVARA_RCLONE");
  env.unset("LOCALAPPDATA");
  EngineParts parts;
  parts.app_dir = tmp.path() / "tovara";
  Dispatcher d(std::make_shared<Engine>(std::move(parts)), CommandHost{});
  test::CapturedStdout out;
  EXPECT_EQ(text_of(dispatchtest::call(d, "sync_now")), "null");
  ASSERT_TRUE(d.wait_idle(std::chrono::seconds(60)));
  std::string log = out.text();
  EXPECT_NE(log.find("sync_now: rclone nao encontrado"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

TEST(Subfolders, ListsOneLevelWithoutToolFolders) {
  test::TempDir tmp;
  for (const char* d : {".git", ".vscode", "dist", "target", "node_modules", "Dist", "src", "dist2", "src/inner"})
    fs::create_directories(tmp / d);
  write_text(tmp / "a.txt", "");
  fs::create_directory_symlink(tmp / "src", tmp / "link-to-src");
  fs::create_directory_symlink(tmp / "missing", tmp / "dangling");
  fs::create_symlink(tmp / "a.txt", tmp / "link-to-file");
  std::vector<std::string> names = *collect_subfolders(tmp.str());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Dist", "dist2", "link-to-src", "src"}));

  for (std::string bad : {std::string(), std::string(" "), (tmp / "nao-existe").string(), (tmp / "a.txt").string()})
    EXPECT_TRUE(collect_subfolders(bad)->empty()) << bad;

  // Through the dispatcher: "~" is the home folder, a relative path is
  // refused instead of being read under the working folder.
  test::ScopedEnv env;
  env.set("HOME", tmp.str());
  fs::create_directories(tmp / "src/inner");
  Dispatcher d(nullptr, CommandHost{});
  const std::pair<std::string, std::string> cases[] = {
      {(tmp / "src").string(), R"(["inner"])"},
      {"~/src", R"(["inner"])"},
      {" ~/src/ ", R"(["inner"])"},
      {"/nao/existe", "[]"},
      {"", "[]"},
      {"src", "error: use um caminho completo, como ~/Sync/src"},
      {"./src/inner/..", "error: use um caminho completo, como ~/Sync/Projetos"},
      {(tmp / "src").string() + std::string("\0/..", 3), "error: o caminho tem um caractere de controle"},
  };
  for (const auto& [path, reply] : cases)
    EXPECT_EQ(text_of(dispatchtest::call(d, "list_subfolders", args({{"path", path}}))), reply) << path;
}

// What a person types for a space's folders on this device, through
// set_space_path: "~" is the home folder, no other relative path is taken,
// and the folder inside a connection never leaves it. A refusal stores
// nothing and asks for no round.
TEST(SpaceCommands, FoldersAreTakenAsAPersonMeansThem) {
  WithService s;
  s.pair();
  const fs::path home = s.tmp.path() / "casa";
  s.env.set("HOME", home.string());
  const fs::path root = s.tmp.path() / "nas";
  fs::create_directories(root);
  const std::string nas =
      *s.ok_value("add_connection", args({{"kind", "nas"}, {"label", ""}, {"token", ""}, {"nasRoot", root.string()}}))
           .get_string("id");
  const std::string drive =
      *s.ok_value("add_connection", args({{"kind", "gdrive"}, {"label", ""}, {"token", "{}"}, {"nasRoot", ""}}))
           .get_string("id");
  const std::string id = test::create_space(s.svc, *device_token(LocalStore::from_environment()), "Docs");
  const std::string elsewhere = (s.tmp.path() / "Docs").string();
  ASSERT_EQ(
      s.ok("set_space_path", args({{"id", id}, {"local", elsewhere}, {"connectionId", nas}, {"subpath", "docs"}})),
      "null");
  const SpacePaths first = load_space_paths(LocalStore::from_environment()).at(id);

  const std::string hint = "error: use um caminho completo, como ~/Sync/";
  const std::string outside = "error: " + std::string(kSubfolderOutside);
  struct Case {
    std::string local, connection, subpath;
    std::string error;                               // empty: stored
    std::string stored_local = {}, stored_sub = {};  // what spaces.json then holds
  };
  const Case cases[] = {
      // Refused: the entry stays as it was.
      {"Sync/Docs", nas, "docs", hint + "Docs"},
      {"Docs", "", "", hint + "Docs"},
      {"..", nas, "docs", hint + "Docs"},  // no folder name to show: the space's
      {"~bia/Docs", nas, "docs", hint + "Docs"},
      {elsewhere + std::string("\0/../Outra", 10), nas, "docs", "error: o caminho tem um caractere de controle"},
      {elsewhere + "\n", nas, "a\tb", "error: a pasta dentro da conexão tem um caractere de controle"},
      {elsewhere, nas, "../fora", outside},
      {elsewhere, nas, "a/../../fora", outside},
      {elsewhere, nas, "/../fora", outside},
      {elsewhere, nas, "a//b", outside},
      {elsewhere, nas, "./a", outside},
      {elsewhere, drive, "../fora", outside},
      {elsewhere, nas, "", "error: " + std::string(kChooseSubfolder)},
      {elsewhere, nas, "  ", "error: " + std::string(kChooseSubfolder)},
      // Stored.
      {"~/Sync/Docs", nas, "/fora/", "", (home / "Sync/Docs").string(), "fora"},
      {" ~ ", nas, "docs", "", home.string(), "docs"},
      {elsewhere, nas, "/", "", elsewhere, ""},   // the NAS's root, chosen
      {elsewhere, drive, "", "", elsewhere, ""},  // the Drive's folder of the space
      {elsewhere, "", "", "", elsewhere, ""},     // no connection yet
      {elsewhere, "nas-nao-existe", "", "", elsewhere, ""},
  };
  SpacePaths before = first;
  for (const auto& c : cases) {
    const std::string why = c.local + " | " + c.connection + " | " + c.subpath;
    s.engine->dirty.store(false);
    auto reply = s.call("set_space_path",
                        args({{"id", id}, {"local", c.local}, {"connectionId", c.connection}, {"subpath", c.subpath}}));
    SpacePaths now = load_space_paths(LocalStore::from_environment()).at(id);
    if (!c.error.empty()) {
      EXPECT_EQ(text_of(reply), c.error) << why;
      EXPECT_EQ(now, before) << why;
      EXPECT_FALSE(s.engine->dirty.load()) << why;
      continue;
    }
    EXPECT_EQ(text_of(reply), "null") << why;
    EXPECT_EQ(now.local, c.stored_local) << why;
    EXPECT_EQ(now.subpath, c.stored_sub) << why;
    EXPECT_EQ(now.connection_id, c.connection) << why;
    EXPECT_TRUE(s.engine->dirty.load()) << why;
    before = now;
  }
  // An empty folder here removes the entry, whatever else was sent.
  EXPECT_EQ(s.ok("set_space_path", args({{"id", id}, {"local", " "}, {"connectionId", nas}, {"subpath", "../fora"}})),
            "null");
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).count(id), 0u);

  // A NAS root is a folder of this computer too.
  EXPECT_EQ(
      text_of(s.call("add_connection", args({{"kind", "nas"}, {"label", ""}, {"token", ""}, {"nasRoot", "mnt/nas"}}))),
      hint + "nas");
  EXPECT_EQ(text_of(s.call("add_connection",
                           args({{"kind", "nas"}, {"label", ""}, {"token", ""}, {"nasRoot", "/mnt/nas\x01"}}))),
            "error: o caminho tem um caractere de controle");
  EXPECT_EQ(s.ok_value("add_connection", args({{"kind", "nas"}, {"label", ""}, {"token", ""}, {"nasRoot", "~/nas"}}))
                .get_string("detail"),
            (home / "nas").string());
  EXPECT_EQ(s.ok_value("list_connections").as_array().size(), 3u);
}

// End to end with real rclone on a NAS folder: whatever is typed or was
// stored for the folder inside the NAS, nothing reaches beside it.
TEST(SpaceCommands, ASubfolderNeverLeavesTheNas) {
  WithService s;
  s.pair();
  const fs::path outer = s.tmp.path() / "volume";
  const fs::path root = outer / "share";
  fs::create_directories(root);
  const std::string nas =
      *s.ok_value("add_connection", args({{"kind", "nas"}, {"label", ""}, {"token", ""}, {"nasRoot", root.string()}}))
           .get_string("id");
  const std::string id = test::create_space(s.svc, *device_token(LocalStore::from_environment()), "Fora");
  const fs::path local = s.tmp.path() / "Fora";
  write_text(local / "a.txt", "a");
  auto set = [&](const std::string& subpath) {
    return s.call("set_space_path",
                  args({{"id", id}, {"local", local.string()}, {"connectionId", nas}, {"subpath", subpath}}));
  };
  for (std::string hostile : {"../fora", "a/../../fora", "/../fora"}) {
    EXPECT_EQ(text_of(set(hostile)), "error: " + std::string(kSubfolderOutside)) << hostile;
  }
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).count(id), 0u);

  // Stored by hand as an earlier version would have: the space syncs nowhere.
  for (const std::string& stored : {std::string("../fora"), std::string("/fora"), "/" + outer.string() + "/fora"}) {
    ASSERT_TRUE(save_space_path(LocalStore::from_environment(), id, local.string(), nas, stored).ok());
    ASSERT_TRUE(set_space_activated(LocalStore::from_environment(), id, true).ok());
    EXPECT_EQ(s.ok("sync_now"), "null");
    s.settle();
    EXPECT_EQ(bool_member(first_space(s.status()), "configured"), false) << stored;
    EXPECT_FALSE(fs::exists(outer / "fora")) << stored;
  }

  // "/fora" typed: the folder fora inside the NAS.
  ASSERT_EQ(text_of(set("/fora")), "null");
  EXPECT_EQ(first_space(s.status()).get_string("remote_path"), (root / "fora").string());
  EXPECT_EQ(first_space(s.status()).get_string("subpath"), "fora");
  EXPECT_EQ(first_space(s.status()).get_string("connection_id"), nas);
  EXPECT_EQ(s.ok("space_activate", args({{"id", id}})), "null");
  s.settle();
  EXPECT_EQ(s.status().get_string("state"), "ocioso") << to_json(s.status());
  EXPECT_TRUE(fs::exists(root / "fora/a.txt"));
  EXPECT_FALSE(fs::exists(outer / "fora"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outer), fs::directory_iterator()), 1);  // share alone
}

}  // namespace
}  // namespace tovara
