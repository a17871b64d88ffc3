#include "sync/operations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "acl/readonly_tree.h"
#include "control/connections_file.h"
#include "control/control_client.h"
#include "control/device_token.h"
#include "control/spaces_file.h"
#include "platform/folder_paths.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/scoped_env.h"
#include "sync/local_space_testing.h"
#include "sync/refresh.h"

namespace tovara {
namespace {

using namespace std::chrono_literals;
using tovara::synctest::LocalSpaces;
namespace fs = std::filesystem;

// An engine of an unpaired device whose control client speaks to the real
// service; the store's files live in the test's own data folder.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = test::register_account(svc_, "dona@example.com");
    // Pinned first: the client and the engine find their store there.
    vars_.set("APPDATA", data_.str());
    vars_.unset("TOVARA_DEVICE_TOKEN");
    auto client = ControlClient::create(svc_.base_url(), 20s);
    ASSERT_TRUE(client.ok()) << client.error().text();
    EngineParts parts;
    parts.control = std::make_shared<ControlClient>(std::move(*client));
    parts.device_token = [] { return device_token(LocalStore::from_environment()); };
    env_ = std::make_unique<LocalSpaces>(std::move(parts));
  }
  Engine& engine() { return *env_->engine; }

  test::ControlService svc_{test::few_workers()};
  test::TestAccount account_;
  test::TempDir data_{"tovara-ops-"};
  std::unique_ptr<LocalSpaces> env_;
  test::ScopedEnv vars_;
};

TEST_F(Operations, PairCreatePauseAndUnpair) {
  EXPECT_FALSE(status_snapshot(engine()).paired);
  auto paired = pair_device(engine(), test::sign_in(svc_, account_), "Notebook");
  ASSERT_TRUE(paired.ok()) << paired.error().text();
  EXPECT_EQ(paired->person, "dona@example.com");
  EXPECT_TRUE(device_token(LocalStore::from_environment()).has_value());
  EXPECT_TRUE(status_snapshot(engine()).paired);
  EXPECT_EQ(engine().generation.load(), 1u);

  auto made = create_space(engine(), "Fotos", "pessoal", {}, "nas", false, "");
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto listed = list_spaces(engine());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, made->id);
  EXPECT_EQ(listed[0].name, "Fotos");
  EXPECT_FALSE(listed[0].configured);  // no local folder on this device yet

  // Pausing drops a hold; activating does not touch one.
  ASSERT_TRUE(
      save_space_path(LocalStore::from_environment(), made->id, (env_->tmp.path() / "fotos").string(), "", "").ok());
  engine().held.hold(made->id, Preview{0, 0, 1, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(set_space_active(engine(), made->id, true).ok());
  EXPECT_TRUE(engine().held.contains(made->id));
  ASSERT_TRUE(set_space_active(engine(), made->id, false).ok());
  EXPECT_FALSE(engine().held.contains(made->id));

  engine().held.hold(made->id, Preview{});
  ASSERT_TRUE(delete_space(engine(), made->id).ok());
  EXPECT_TRUE(engine().held.empty());
  EXPECT_TRUE(list_spaces(engine()).empty());

  // The sealed obscured keys go with the pairing.
  const auto obscured = engine().app_dir / kObscureCacheName;
  synctest::write_text(obscured, "\xff");
  ASSERT_TRUE(unpair(engine()).ok());
  EXPECT_FALSE(device_token(LocalStore::from_environment()).has_value());
  EXPECT_FALSE(std::filesystem::exists(obscured));
  SyncStatus st = status_snapshot(engine());
  EXPECT_FALSE(st.paired);
  EXPECT_TRUE(st.spaces.empty());
  EXPECT_EQ(engine().generation.load(), 2u);
  EXPECT_TRUE(list_spaces(engine()).empty());
}

// A computer revoked at the service, then signed in again: by another
// account, nothing the engine held of the last one is shown or used (her
// spaces and their folders, holds, failures, conflict copies, the refusal,
// the last round's texts, edited and read-only entries, the remotes in
// rclone.gen.conf); by the same account, her folders and connections stay,
// and the engine starts afresh all the same.
TEST_F(Operations, PairingAgainStartsAfreshForThatAccount) {
  auto paired = pair_device(engine(), test::sign_in(svc_, account_), "PC da sala");
  ASSERT_TRUE(paired.ok()) << paired.error().text();
  const std::string ana_token = *device_token(LocalStore::from_environment());
  auto made = create_space(engine(), "Projetos", "pessoal", {}, "nas", false, "");
  ASSERT_TRUE(made.ok()) << made.error().text();
  const auto root = env_->tmp.path() / "nas";
  const auto local = env_->tmp.path() / "Projetos da Ana";
  auto conn = add_connection(engine(), "nas", "NAS da Ana", "", root.string());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(set_space_path(engine(), made->id, local.string(), conn->id, "p").ok());
  ASSERT_TRUE(engine().spaces.find(made->id).has_value());
  // What a while of syncing leaves: a hold, a failure, conflict copies, an
  // edited and a read-only folder, a round's texts.
  engine().held.hold(made->id, Preview{0, 0, 2, false, std::nullopt, std::nullopt});
  engine().failures.set(made->id, "falhou");
  engine().conflicts.update(made->id, {}, {"doc.txt.conflict1", "doc.txt.conflict2"});
  engine().edits.note(made->id + "::rascunhos", std::chrono::steady_clock::now());
  const auto locked = local / "contratos";
  fs::create_directories(locked);
  {
    ReadOnlySet& ro = engine().read_only;
    MutexLock tools(ro.tool_mutex());
    ASSERT_TRUE(ro.deny_write(locked).ok());
    ro.add(made->id + "::contratos", locked);
  }
  engine().status.finish_round({"erro", "Projetos: falhou", 1765860000, 3, engine().conflicts.lines()});

  // Revoked from another of her computers: the refresh is refused.
  test::TestDevice other = test::pair_device(svc_, account_, "Notebook da Ana");
  auto revoked = test::http_post_json(svc_.url("/devices/revoke"), R"({"device_id":")" + paired->device_id + R"("})",
                                      other.device_token);
  ASSERT_EQ(test::json_bool(revoked.body, "ok"), true) << revoked.body;
  EXPECT_FALSE(refresh_spaces(engine()).ok());
  ASSERT_TRUE(status_snapshot(engine()).device_refused);

  // Bia signs in on the same computer.
  test::TestAccount bia = test::register_invited_account(svc_, other.device_token, "bia@example.com");
  auto bia_paired = pair_device(engine(), test::sign_in(svc_, bia), "PC da sala");
  ASSERT_TRUE(bia_paired.ok()) << bia_paired.error().text();
  EXPECT_NE(*device_token(LocalStore::from_environment()), ana_token);
  SyncStatus st = status_snapshot(engine());
  EXPECT_TRUE(st.paired);
  EXPECT_FALSE(st.device_refused);
  EXPECT_EQ(st.state, "ocioso");
  EXPECT_EQ(st.detail, std::nullopt);
  EXPECT_EQ(st.last, std::nullopt);
  EXPECT_EQ(st.last_changes, 0u);
  EXPECT_TRUE(st.conflicts.empty()) << ::testing::PrintToString(st.conflicts);
  EXPECT_TRUE(st.spaces.empty()) << space_statuses_to_json(st.spaces);  // no "removido no serviço" card
  EXPECT_TRUE(st.held.empty());
  EXPECT_TRUE(st.readonly.empty());
  EXPECT_TRUE(engine().spaces.empty());
  EXPECT_TRUE(engine().held.empty());
  EXPECT_EQ(engine().failures.find(made->id), std::nullopt);
  EXPECT_TRUE(engine().conflicts.lines().empty());
  EXPECT_TRUE(engine().lock_retired.load());
  EXPECT_FALSE(carries_read_only_mark(locked));
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).empty());
  EXPECT_TRUE(load_connections(LocalStore::from_environment()).empty());
  EXPECT_EQ(synctest::read_text(engine().gen_conf).find(made->id), std::string::npos);
  EXPECT_TRUE(list_spaces(engine()).empty());
  // Her folder and its files are left as they were.
  EXPECT_TRUE(fs::is_directory(locked));

  // Ana again, on a computer whose pairing was revoked: her own folders
  // and connections are still there for her.
  auto bia_space = create_space(engine(), "Da Bia", "pessoal", {}, "nas", false, "");
  ASSERT_TRUE(bia_space.ok());
  ASSERT_TRUE(unpair(engine()).ok());
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "PC da sala").ok());
  auto conn2 = add_connection(engine(), "nas", "NAS da Ana", "", root.string());
  ASSERT_TRUE(conn2.ok());
  ASSERT_TRUE(set_space_path(engine(), made->id, local.string(), conn2->id, "p").ok());
  engine().held.hold(made->id, Preview{0, 0, 1, false, std::nullopt, std::nullopt});
  auto again = pair_device(engine(), test::sign_in(svc_, account_), "PC da sala");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).at(made->id).local, local.string());
  EXPECT_EQ(load_connections(LocalStore::from_environment()).size(), 1u);
  EXPECT_FALSE(engine().held.contains(made->id));
  st = status_snapshot(engine());
  ASSERT_EQ(st.spaces.size(), 1u) << space_statuses_to_json(st.spaces);
  EXPECT_EQ(st.spaces[0].id, made->id);
  EXPECT_TRUE(st.spaces[0].configured);

  // A pairing of an earlier version, which kept no record of its account:
  // her folders are hers while one of her spaces is among them, and no one
  // else's.
  auto forget_account = [] { fs::remove(*LocalStore::from_environment().file(kAccountFileName)); };
  forget_account();
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "PC da sala").ok());
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).size(), 1u);
  EXPECT_EQ(load_connections(LocalStore::from_environment()).size(), 1u);
  forget_account();
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, bia), "PC da sala").ok());
  EXPECT_TRUE(load_space_paths(LocalStore::from_environment()).empty());
  EXPECT_TRUE(load_connections(LocalStore::from_environment()).empty());

  // A computer with no pairing at all keeps what was set up on it before
  // its first sign-in.
  ASSERT_TRUE(unpair(engine()).ok());
  ASSERT_TRUE(add_connection(engine(), "nas", "NAS", "", (env_->tmp.path() / "nas2").string()).ok());
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, bia), "PC da sala").ok());
  EXPECT_EQ(load_connections(LocalStore::from_environment()).size(), 1u);
}

// The tick's refresh that cannot reach the service says so in the status
// record, with the service's address; a refresh that reaches it clears it.
TEST_F(Operations, AServiceOutOfReachReachesTheStatus) {
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "Notebook").ok());
  ASSERT_TRUE(refresh_spaces(engine()).ok());
  EXPECT_EQ(status_snapshot(engine()).service, std::nullopt);
  const std::string base = svc_.base_url();
  svc_.stop();
  Status refreshed = refresh_spaces(engine());
  ASSERT_FALSE(refreshed.ok());
  auto problem = status_snapshot(engine()).service;
  ASSERT_TRUE(problem.has_value()) << refreshed.error().text();
  EXPECT_NE(problem->find(base), std::string::npos) << *problem;
  EXPECT_EQ(status_snapshot(engine()).state, "ocioso");
  EXPECT_NE(sync_status_to_json(status_snapshot(engine())).find(R"("service":")"), std::string::npos);
}

// A space's folders here: what the engine runs follows the stored
// settings, a refused setting changes neither them nor the round flag, and
// a refresh that fails leaves the settings stored but the engine as it was.
TEST_F(Operations, SetSpacePathKeepsTheEngineInStep) {
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "Notebook").ok());
  auto made = create_space(engine(), "Fotos", "pessoal", {}, "nas", false, "");
  ASSERT_TRUE(made.ok()) << made.error().text();
  const auto root = env_->tmp.path() / "nas";
  const auto local = env_->tmp.path() / "Fotos";
  auto conn = add_connection(engine(), "nas", "", "", root.string());
  ASSERT_TRUE(conn.ok()) << conn.error().text();

  engine().dirty.store(false);
  ASSERT_TRUE(set_space_path(engine(), made->id, local.string(), conn->id, "fotos").ok());
  auto running = engine().spaces.find(made->id);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->local, local);
  EXPECT_EQ(running->nas_path, (root / "fotos").string());
  EXPECT_TRUE(engine().dirty.load());

  engine().dirty.store(false);
  EXPECT_EQ(set_space_path(engine(), made->id, local.string(), conn->id, " ").error().text(), kChooseSubfolder);
  EXPECT_EQ(engine().spaces.find(made->id), running);
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).at(made->id).subpath, "fotos");
  EXPECT_FALSE(engine().dirty.load());

  svc_.stop();
  const auto moved = env_->tmp.path() / "Fotos 2";
  auto set = set_space_path(engine(), made->id, moved.string(), conn->id, "fotos");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().text().rfind(kListSpacesContext, 0), 0u) << set.error().text();
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).at(made->id).local, moved.string());
  EXPECT_EQ(engine().spaces.find(made->id), running);
  EXPECT_FALSE(engine().dirty.load());
}

// Two spaces never share files: a folder inside another space's folder, or
// one that holds it, is refused; a folder beside it is not.
TEST_F(Operations, TwoSpacesNeverShareAFolder) {
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "Notebook").ok());
  auto fotos = create_space(engine(), "Fotos", "pessoal", {}, "nas", false, "");
  auto notas = create_space(engine(), "Notas", "pessoal", {}, "nas", false, "");
  ASSERT_TRUE(fotos.ok() && notas.ok());
  auto conn = add_connection(engine(), "nas", "", "", (env_->tmp.path() / "nas").string());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  const auto base = env_->tmp.path() / "pastas";
  fs::create_directories(base / "Fotos");
  auto set = [&](const std::string& id, const fs::path& folder, const char* sub) {
    return set_space_path(engine(), id, folder.string(), conn->id, sub);
  };
  Status first = set(fotos->id, base / "Fotos", "fotos");
  ASSERT_TRUE(first.ok()) << first.error().text();

  // Links that reach Fotos, or a folder that holds it, from elsewhere.
  fs::create_directories(env_->tmp.path() / "outra");
  fs::create_directory_symlink(base / "Fotos", env_->tmp.path() / "outra/atalho");
  fs::create_directory_symlink(base, env_->tmp.path() / "outra/ponte");
  struct Case {
    fs::path folder;
    bool refused;
  } cases[] = {
      {base / "Fotos", true},
      {base / "Fotos/2026", true},
      {base / "Fotos/../Fotos/sub", true},
      {base, true},
      {base / "Fotos-velhas", false},
      {env_->tmp.path() / "outra/atalho", true},
      {env_->tmp.path() / "outra/atalho/2026", true},
      {env_->tmp.path() / "outra/ponte", true},
      {env_->tmp.path() / "outra", false},
  };
  for (const Case& c : cases) {
    Status st = set(notas->id, c.folder, "notas");
    EXPECT_EQ(!st.ok(), c.refused) << c.folder;
    if (c.refused && !st.ok()) {
      EXPECT_EQ(st.error().text(), "a pasta " + c.folder.string() + " já pertence ao espaço Fotos") << c.folder;
    }
  }
  // The same space may keep its own folder, and another may take it once it
  // is given up.
  EXPECT_TRUE(set(fotos->id, base / "Fotos", "fotos").ok());
  ASSERT_TRUE(set_space_path(engine(), fotos->id, "", "", "").ok());
  EXPECT_TRUE(set(notas->id, base / "Fotos", "notas").ok());
}

// The refusal names the space that has the folder, not the folder, also
// in a program just started, before its first refresh.
TEST_F(Operations, TheRefusalNamesTheSpaceThatHasTheFolder) {
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "Notebook").ok());
  auto externo = create_space(engine(), "Externo", "pessoal", {}, "nas", false, "");
  auto notas = create_space(engine(), "Notas", "pessoal", {}, "nas", false, "");
  ASSERT_TRUE(externo.ok() && notas.ok());
  auto conn = add_connection(engine(), "nas", "", "", (env_->tmp.path() / "nas").string());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  const auto tudo = env_->tmp.path() / "tudo";
  ASSERT_TRUE(set_space_path(engine(), externo->id, tudo.string(), conn->id, "externo").ok());

  auto client = ControlClient::create(svc_.base_url(), 20s);
  ASSERT_TRUE(client.ok());
  EngineParts parts;
  parts.control = std::make_shared<ControlClient>(std::move(*client));
  parts.device_token = [] { return device_token(LocalStore::from_environment()); };
  LocalSpaces started(std::move(parts));
  ASSERT_TRUE(started.engine->status.spaces().empty());
  Status st = set_space_path(*started.engine, notas->id, (tudo / "sub").string(), conn->id, "notas");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "a pasta " + (tudo / "sub").string() + " já pertence ao espaço Externo");
}

// Two spaces never share a NAS folder: a space's folder there that is,
// lies inside or holds another space's is refused naming that space, and so
// is a connection whose root lies inside one; a root that holds the spaces'
// folders, as roots do, is not.
TEST_F(Operations, TwoSpacesNeverShareANasFolder) {
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "Notebook").ok());
  auto fotos = create_space(engine(), "Fotos", "pessoal", {}, "nas", true, "");
  auto notas = create_space(engine(), "Notas", "pessoal", {}, "nas", false, "");
  ASSERT_TRUE(fotos.ok() && notas.ok());
  const auto root = env_->tmp.path() / "nas";
  auto conn = add_connection(engine(), "nas", "", "", root.string());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(set_space_path(engine(), fotos->id, (env_->tmp.path() / "Fotos").string(), conn->id, "fotos").ok());

  struct Case {
    const char* subfolder;
    std::optional<fs::path> taken;  // the NAS folder refused
  } cases[] = {
      {"fotos", root / "fotos"},
      {"fotos/2026", root / "fotos/2026"},
      {"/", root},  // the whole root, which holds the folder of Fotos
      {"fotos-velhas", std::nullopt},
      {"notas", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subfolder);
    Status st = set_space_path(engine(), notas->id, (env_->tmp.path() / "Notas").string(), conn->id, c.subfolder);
    EXPECT_EQ(!st.ok(), c.taken.has_value());
    if (c.taken && !st.ok()) {
      EXPECT_EQ(st.error().text(), "a pasta " + c.taken->string() + " do NAS já pertence ao espaço Fotos");
    }
  }

  struct RootCase {
    fs::path root;
    bool refused;
  } roots[] = {
      {root / "fotos", true},
      {root / "fotos/dados", true},
      {root, false},
      {root / "outra", false},
  };
  for (const RootCase& c : roots) {
    SCOPED_TRACE(c.root.string());
    auto added = add_connection(engine(), "nas", "Outra", "", c.root.string());
    EXPECT_EQ(!added.ok(), c.refused);
    if (c.refused && !added.ok()) {
      EXPECT_EQ(added.error().text(), "a pasta " + c.root.string() + " do NAS já pertence ao espaço Fotos");
    }
  }
  EXPECT_EQ(load_connections(LocalStore::from_environment()).size(), 3u);
}

// A space runs only while its connection is stored: removing the connection
// takes it out of the engine at once. With the service gone, adding still
// answers the stored connection, removing reports the failed refresh.
TEST_F(Operations, ConnectionsKeepTheEngineInStep) {
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "Notebook").ok());
  auto made = create_space(engine(), "Fotos", "pessoal", {}, "nas", false, "");
  ASSERT_TRUE(made.ok()) << made.error().text();
  const auto root = env_->tmp.path() / "nas";
  auto conn = add_connection(engine(), "nas", "", "", " " + root.string() + " ");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ(conn->nas_root, root.string());
  ASSERT_TRUE(set_space_path(engine(), made->id, (env_->tmp.path() / "Fotos").string(), conn->id, "fotos").ok());
  ASSERT_TRUE(engine().spaces.find(made->id).has_value());

  ASSERT_TRUE(remove_connection(engine(), conn->id).ok());
  EXPECT_FALSE(engine().spaces.find(made->id).has_value());
  EXPECT_EQ(load_space_paths(LocalStore::from_environment()).at(made->id).connection_id, conn->id);

  svc_.stop();
  auto again = add_connection(engine(), "nas", "Casa", "", root.string());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(load_connections(LocalStore::from_environment()), std::vector<Connection>{*again});
  auto removed = remove_connection(engine(), again->id);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().text().rfind(kListSpacesContext, 0), 0u) << removed.error().text();
  EXPECT_TRUE(load_connections(LocalStore::from_environment()).empty());
}

// An accepted invitation shows in the status at once, without waiting for
// the next refresh.
TEST_F(Operations, AcceptedSpaceEntersTheStatus) {
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "Notebook").ok());
  const std::string mine = *device_token(LocalStore::from_environment());
  test::TestAccount amiga = test::register_invited_account(svc_, mine, "amiga@example.com");
  test::TestDevice amiga_pc = test::pair_device(svc_, amiga, "PC da amiga");
  const std::string shared = test::create_space(svc_, amiga_pc.device_token, "Projeto", "compartilhado");
  auto invited =
      test::http_post_json(svc_.url("/spaces/invite"), R"({"email":"dona@example.com","space_id":")" + shared + R"("})",
                           amiga_pc.device_token);
  ASSERT_EQ(test::json_bool(invited.body, "ok"), true) << invited.body;
  ASSERT_TRUE(status_snapshot(engine()).spaces.empty());

  ASSERT_TRUE(accept_space(engine(), shared).ok());
  auto spaces = status_snapshot(engine()).spaces;
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].id, shared);
  EXPECT_EQ(spaces[0].owner, "amiga@example.com");
}

// Holds the rclone search lock until released, so a refresh waits at its
// search for rclone.
class HeldSearch {
 public:
  explicit HeldSearch(Engine& engine) NO_THREAD_SAFETY_ANALYSIS : mu_(engine.rclone.search_mutex()) { mu_.lock(); }
  ~HeldSearch() { release(); }
  void release() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) mu_.unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Unpairing while a refresh is under way: the refresh has listed the spaces
// (its filter file is written) and waits for rclone; once it goes on, the
// unpaired engine must not get the spaces back.
TEST_F(Operations, UnpairWinsOverARefreshUnderWay) {
  ASSERT_TRUE(pair_device(engine(), test::sign_in(svc_, account_), "Notebook").ok());
  auto made = create_space(engine(), "Fotos", "pessoal", {}, "r2", true, "");
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(
      save_space_path(LocalStore::from_environment(), made->id, (env_->tmp.path() / "fotos").string(), "", "").ok());
  auto base = env_->tmp.write_file("base.conf", "[r2]\ntype = s3\nprovider = Cloudflare\n");
  vars_.set("TOVARA_BASE_CONF", base.string());
  const auto filter = engine().app_dir / "filters" / (made->id + ".filter");
  std::filesystem::remove(filter);

  HeldSearch search(engine());
  auto refresh = std::async(std::launch::async, [&] { return refresh_spaces(engine()); });
  for (int i = 0; i < 2000 && !std::filesystem::exists(filter); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(filter));
  auto unpaired = std::async(std::launch::async, [&] { return unpair(engine()); });
  (void)unpaired.wait_for(1s);  // without waiting for the refresh it would be done by now
  search.release();
  EXPECT_TRUE(refresh.get().ok());
  EXPECT_TRUE(unpaired.get().ok());

  SyncStatus st = status_snapshot(engine());
  EXPECT_FALSE(st.paired);
  EXPECT_TRUE(st.spaces.empty());
  EXPECT_TRUE(engine().spaces.empty());
}

TEST(OperationsWithoutService, NeedTheControlClient) {
  LocalSpaces env;
  const std::string unavailable = "control plane indisponível";
  EXPECT_EQ(pair_device(*env.engine, "t", "n").error().text(), unavailable);
  EXPECT_EQ(create_space(*env.engine, "x", "pessoal", {}, "nas", false, "").error().text(), unavailable);
  EXPECT_EQ(leave_space(*env.engine, "x").error().text(), unavailable);
  EXPECT_EQ(delete_space(*env.engine, "x").error().text(), unavailable);
  EXPECT_EQ(accept_space(*env.engine, "x").error().text(), unavailable);
  EXPECT_TRUE(list_spaces(*env.engine).empty());
}

}  // namespace
}  // namespace tovara
