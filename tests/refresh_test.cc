// Refreshing the spaces against the real tovara-control, with real rclone:
// the generated configuration must let rclone reach every space's remote.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/connections_file.h"
#include "control/control_client.h"
#include "control/spaces_file.h"
#include "platform/captured_stdout_testing.h"
#include "platform/process.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/engine.h"
#include "sync/refresh.h"
#include "sync/watcher.h"

namespace tovara {
namespace {

using test::read_file;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

ProcessOutput rclone(const std::filesystem::path& conf, std::vector<std::string> args) {
  args.insert(args.begin(), {"--config", conf.string()});
  ProcessSpec cmd;
  cmd.program = "rclone";
  cmd.args = std::move(args);
  auto r = run_process(cmd);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ProcessOutput{};
}

const SpaceStatus* find_status(const std::vector<SpaceStatus>& list, const std::string& id) {
  for (const auto& s : list)
    if (s.id == id) return &s;
  return nullptr;
}

const ActiveSpace* find_active(const std::vector<ActiveSpace>& list, const std::string& id) {
  for (const auto& s : list)
    if (s.id == id) return &s;
  return nullptr;
}

TEST(Refresh, SpacesOfTheServiceBecomeRemotesThatRcloneReaches) {
  // Test credentials of the service's R2 settings (nothing is sent to R2).
  test::ControlService svc(test::few_workers(
      {"--r2-endpoint", "http://127.0.0.1:9", "--r2-access-key-id", "AKTESTE", "--r2-secret-access-key", "SKTESTE"}));
  auto account = test::register_account(svc, "dona@example.com");
  auto device = test::pair_device(svc, account);

  TempDir home("tovara-refresh-");
  const auto nas = home.make_dir("nas");
  const auto local_enc = home.path() / "Cofre";  // created by the refresh
  const auto local_plain = home.make_dir("Aberto");
  const auto local_r2 = home.path() / "Nuvem";
  test::ScopedEnv env;
  env.set("APPDATA", home.str() + "/appdata");
  env.set("TOVARA_DEVICE_TOKEN", device.device_token);
  env.set("TOVARA_WORKER", svc.base_url());
  env.unset("TOVARA_BASE_CONF");
  env.unset("TOVARA_RCLONE");

  const std::string tok = device.device_token;
  auto make_space = [&](std::string name, std::string kind, std::string backend, bool encrypted,
                        std::vector<std::string> folders = {}) {
    test::TestSpace space;
    space.name = std::move(name);
    space.kind = std::move(kind);
    space.backend_kind = std::move(backend);
    space.encrypted = encrypted;
    space.folders = std::move(folders);
    return test::create_space(svc, tok, space);
  };
  const std::string enc = make_space("Cofre", "compartilhado", "nas", true, {"docs"});
  const std::string plain = make_space("Aberto", "pessoal", "nas", false);
  const std::string r2 = make_space("Nuvem", "pessoal", "r2", false);
  const std::string drive = make_space("Drive", "pessoal", "gdrive", false);

  auto conn = create_connection(LocalStore::from_environment(), "nas", "NAS de casa", "", nas.string());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), enc, local_enc.string(), conn->id, "cofre").ok());
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), plain, local_plain.string(), conn->id, "aberto").ok());
  ASSERT_TRUE(
      save_space_path(LocalStore::from_environment(), drive, home.make_dir("DriveLocal").string(), "", "").ok());
  ASSERT_TRUE(set_space_activated(LocalStore::from_environment(), plain, true).ok());
  home.make_dir("nas/cofre");
  home.make_dir("nas/aberto");
  home.make_dir("Cofre");
  home.write_file("Cofre/.gitignore", "*.tmp\n");

  auto engine = Engine::create();
  ASSERT_TRUE(engine->control != nullptr);
  ASSERT_TRUE(engine->lock != nullptr);

  // ---- Two NAS spaces (encrypted and not), an R2 space without a local
  // folder, a Drive space without a connection.
  auto refreshed = refresh_spaces(*engine);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().text();
  EXPECT_EQ(engine->generation.load(), 1u);

  SyncStatus snap = status_snapshot(*engine);
  ASSERT_EQ(snap.spaces.size(), 4u);
  const SpaceStatus* s_enc = find_status(snap.spaces, enc);
  ASSERT_TRUE(s_enc);
  EXPECT_TRUE(s_enc->configured);
  EXPECT_EQ(s_enc->kind, "compartilhado");
  EXPECT_TRUE(s_enc->encrypted);
  EXPECT_EQ(s_enc->local_path, local_enc.string());
  EXPECT_EQ(s_enc->remote_path, (nas / "cofre").string());
  EXPECT_THAT(s_enc->members, ::testing::Contains("dona@example.com"));
  EXPECT_FALSE(s_enc->activated);
  EXPECT_TRUE(find_status(snap.spaces, plain)->activated);
  EXPECT_FALSE(find_status(snap.spaces, r2)->configured);
  EXPECT_EQ(find_status(snap.spaces, r2)->local_path, std::nullopt);
  EXPECT_FALSE(find_status(snap.spaces, drive)->configured);
  EXPECT_TRUE(find_status(snap.spaces, drive)->needs_gdrive_auth);

  std::vector<ActiveSpace> actives = engine->spaces.list();
  ASSERT_EQ(actives.size(), 2u);
  const ActiveSpace* a_enc = find_active(actives, enc);
  const ActiveSpace* a_plain = find_active(actives, plain);
  ASSERT_TRUE(a_enc && a_plain);
  EXPECT_EQ(a_enc->remote, "nascrypt-" + enc + ":");
  EXPECT_EQ(a_plain->remote, (nas / "aberto").string());
  EXPECT_EQ(a_enc->workdir, engine->app_dir / "workdirs" / enc);
  EXPECT_EQ(read_file(a_enc->filter_file),
            "- *.[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].partial\n- .git/**\n- .secrets/**\n- "
            "*.tmp/**\n- *.tmp\n+ /docs/**\n- *\n");
  EXPECT_EQ(read_file(a_plain->filter_file),
            "- *.[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].partial\n- .git/**\n- .secrets/**\n");

  // The configuration is private and holds the keys only in obscured form.
  const auto conf = engine->gen_conf;
  struct stat st;
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(engine->app_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string text = read_file(conf);
  auto settings = engine->control->space_config(enc);
  ASSERT_TRUE(settings.ok());
  EXPECT_THAT(text, Not(HasSubstr(settings->crypt_key)));
  EXPECT_THAT(text, Not(HasSubstr("[r2]")));

  // Through the crypt remote: the names are encrypted on the NAS.
  home.write_file("Cofre/docs/nota.txt", "conteudo secreto");
  auto copied = rclone(conf, {"copyto", (local_enc / "docs/nota.txt").string(), "nascrypt-" + enc + ":docs/nota.txt"});
  ASSERT_TRUE(copied.status.success()) << copied.err;
  auto listed = rclone(conf, {"lsf", "-R", "nascrypt-" + enc + ":"});
  EXPECT_TRUE(listed.status.success()) << listed.err;
  EXPECT_EQ(listed.out, "docs/\ndocs/nota.txt\n");
  for (const auto& e : std::filesystem::recursive_directory_iterator(nas / "cofre")) {
    EXPECT_NE(e.path().filename(), "docs");
    EXPECT_NE(e.path().filename(), "nota.txt");
  }
  // The unencrypted NAS space's remote is the folder itself.
  home.write_file("nas/aberto/claro.txt", "x");
  auto plain_listed = rclone(conf, {"lsf", a_plain->remote});
  EXPECT_TRUE(plain_listed.status.success()) << plain_listed.err;
  EXPECT_EQ(plain_listed.out, "claro.txt\n");

  // A second refresh, here or in the next process, obscures nothing anew
  // (rclone's obscured form differs at every run) and leaves the file as it
  // was; the keys still decrypt, and the watched folders did not change.
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  const ino_t written = st.st_ino;
  ASSERT_TRUE(refresh_spaces(*engine).ok());
  ASSERT_TRUE(refresh_spaces(*Engine::create()).ok());
  EXPECT_EQ(read_file(conf), text);
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, written);
  EXPECT_EQ(engine->generation.load(), 1u);
  EXPECT_EQ(rclone(conf, {"lsf", "-R", "nascrypt-" + enc + ":"}).out, "docs/\ndocs/nota.txt\n");
  // Kept only sealed, besides the file rclone reads.
  const std::string kept = read_file(engine->app_dir / "rclone.obscured");
  EXPECT_THAT(kept, Not(HasSubstr(settings->crypt_key)));
  for (const char* key : {"\npassword = ", "\npassword2 = "}) {
    auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    const std::string form = text.substr(at + std::strlen(key), text.find('\n', at + 1) - at - std::strlen(key));
    EXPECT_THAT(kept, Not(HasSubstr(form)));
  }

  // ---- The R2 space gets its folder: "[r2]" comes from the service's
  // account configuration, then from a base file when one is given.
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), r2, local_r2.string(), "", "").ok());
  ASSERT_TRUE(refresh_spaces(*engine).ok());
  EXPECT_EQ(engine->generation.load(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(local_r2));
  text = read_file(conf);
  EXPECT_EQ(text.rfind("[r2]\ntype = s3\nprovider = Cloudflare\naccess_key_id = AKTESTE\n", 0), 0u) << text;
  EXPECT_THAT(text, HasSubstr("\n[r2crypt-" + r2 + "]\n"));
  EXPECT_THAT(text, HasSubstr("\nremote = r2:tovara/" + engine->control->space_config(r2)->r2_prefix + "\n"));
  auto remotes = rclone(conf, {"listremotes"});
  EXPECT_TRUE(remotes.status.success()) << remotes.err;
  EXPECT_EQ(remotes.out, "r2:\nnascrypt-" + enc + ":\nr2crypt-" + r2 + ":\n");

  auto base_file = home.write_file("base.conf", "[r2]\ntype = local\n");
  {
    test::ScopedEnv base_env;
    base_env.set("TOVARA_BASE_CONF", base_file.string());
    ASSERT_TRUE(refresh_spaces(*engine).ok());
    EXPECT_EQ(read_file(conf).rfind("[r2]\ntype = local\n\n\n[", 0), 0u);
    // r2crypt over a local "r2" remote: a round trip through the R2 section.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(home.path());
    auto put = rclone(conf, {"copyto", (local_enc / "docs/nota.txt").string(), "r2crypt-" + r2 + ":a.txt"});
    auto got = rclone(conf, {"lsf", "r2crypt-" + r2 + ":"});
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(put.status.success()) << put.err;
    EXPECT_EQ(got.out, "a.txt\n");
  }

  // ---- Refreshes from several threads at once are taken one at a time.
  std::vector<Status> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = refresh_spaces(*engine); });
  }
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(rclone(conf, {"lsf", "-R", "nascrypt-" + enc + ":"}).out, "docs/\ndocs/nota.txt\n");
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A device paired at a real service, its application data in `home`, with
// one NAS connection whose root is `home`/nas.
struct NasDevice {
  explicit NasDevice(std::string_view prefix) : home(prefix) {
    env.set("APPDATA", home.str());
    env.set("TOVARA_DEVICE_TOKEN", device.device_token);
    env.set("TOVARA_WORKER", svc.base_url());
    env.unset("TOVARA_RCLONE");
    auto made = create_connection(LocalStore::from_environment(), "nas", "NAS", "", home.make_dir("nas").string());
    if (!made.ok()) throw std::runtime_error(made.error().text());
    conn = std::move(*made);
  }

  test::ControlService svc{test::few_workers()};
  test::TestAccount account = test::register_account(svc, "dona@example.com");
  test::TestDevice device = test::pair_device(svc, account);
  TempDir home;
  test::ScopedEnv env;
  Connection conn;
};

// A refusal of the list of spaces, and a state file that cannot be read,
// fail the refresh with a text naming them, and the lists and the file
// stay; what still reads as empty is said in the log, once per refresh.
TEST(Refresh, WhatReadsAsEmptyIsLoggedOncePerRefresh) {
  NasDevice d("tovara-refresh-empty-");
  for (const char* name : {"Um", "Dois"}) {
    test::TestSpace space;
    space.name = name;
    space.backend_kind = "nas";
    std::string id = test::create_space(d.svc, d.device.device_token, space);
    ASSERT_TRUE(
        save_space_path(LocalStore::from_environment(), id, (d.home.path() / name).string(), d.conn.id, name).ok());
  }
  const auto config = d.home.path() / "tovara";
  const std::string connections = read_file(config / "connections.json");
  const std::string spaces = read_file(config / "spaces.json");
  auto engine = Engine::create();

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string warning;  // logged once; empty: the refresh fails with `failure`
    std::string failure;
    std::function<void()> mend;
  };
  const std::vector<Case> cases = {
      {"connections.json damaged (both spaces name it)",
       [&] { std::ofstream(config / "connections.json", std::ios::trunc) << "{não é json"; }, "",
       "connections.json: o arquivo existente não pôde ser lido e foi mantido: ",
       [&] { std::ofstream(config / "connections.json", std::ios::trunc) << connections; }},
      {"spaces.json damaged", [&] { std::ofstream(config / "spaces.json", std::ios::trunc) << "[1,"; }, "",
       "spaces.json: o arquivo existente não pôde ser lido e foi mantido: ",
       [&] { std::ofstream(config / "spaces.json", std::ios::trunc) << spaces; }},
      // A refused device keeps what it had: a refusal is no list of spaces.
      {"the device revoked", [&] { d.env.set("TOVARA_DEVICE_TOKEN", "tvd_revogado"); }, "",
       "GET /spaces recusado: dispositivo não autorizado",
       [&] { d.env.set("TOVARA_DEVICE_TOKEN", d.device.device_token); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(refresh_spaces(*engine).ok());
    ASSERT_EQ(engine->spaces.list().size(), 2u);
    c.damage();
    std::string log;
    Status refreshed;
    {
      test::CapturedStdout out;
      refreshed = refresh_spaces(*engine);
      log = out.text();
    }
    if (c.warning.empty()) {
      ASSERT_FALSE(refreshed.ok());
      EXPECT_THAT(refreshed.error().text(), ::testing::StartsWith(c.failure));
      EXPECT_EQ(engine->spaces.list().size(), 2u);
    } else {
      ASSERT_TRUE(refreshed.ok());
      EXPECT_EQ(occurrences(log, c.warning), 1u) << log;
      EXPECT_TRUE(engine->spaces.empty());
    }
    c.mend();
  }
  // Nothing is said when nothing is wrong.
  test::CapturedStdout out;
  ASSERT_TRUE(refresh_spaces(*engine).ok());
  EXPECT_EQ(engine->spaces.list().size(), 2u);
  EXPECT_THAT(out.text(), Not(HasSubstr("WARN")));
}

// The watcher arms the folders of the list that a refresh publishes: a space
// that a refresh adds is watched, each time.
TEST(Refresh, SpacesAddedByARefreshAreWatched) {
  NasDevice d("tovara-refresh-watch-");
  auto engine = Engine::create();
  ASSERT_TRUE(refresh_spaces(*engine).ok());
  std::jthread watcher([engine](std::stop_token stop) { watcher_loop(engine, stop); });

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    test::TestSpace space;
    space.name = "Espaço " + std::to_string(i);
    space.backend_kind = "nas";
    std::string id = test::create_space(d.svc, d.device.device_token, space);
    const auto local = d.home.path() / ("pasta-" + std::to_string(i));
    ASSERT_TRUE(save_space_path(LocalStore::from_environment(), id, local.string(), d.conn.id, id).ok());
    ASSERT_TRUE(refresh_spaces(*engine).ok());
    engine->dirty = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool woke = false;
    while (!woke && std::chrono::steady_clock::now() < until) {
      std::ofstream(local / "sonda.txt", std::ios::trunc) << "x";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      woke = engine->dirty.exchange(false);
    }
    EXPECT_TRUE(woke) << "a change in " << local << " went unseen";
  }
}

TEST(Refresh, WithoutDeviceTokenNothingChanges) {
  test::ControlService svc(test::few_workers());
  TempDir home("tovara-refresh-unpaired-");
  test::ScopedEnv env;
  env.set("APPDATA", home.str());
  env.unset("TOVARA_DEVICE_TOKEN");
  env.set("TOVARA_WORKER", svc.base_url());
  auto engine = Engine::create();
  ASSERT_TRUE(refresh_spaces(*engine).ok());
  EXPECT_TRUE(status_snapshot(*engine).spaces.empty());
  EXPECT_FALSE(std::filesystem::exists(engine->gen_conf));
}

}  // namespace
}  // namespace tovara
