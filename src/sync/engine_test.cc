/*
 * Tests a freshly built engine, and the status snapshot that merges live edit-locks, read-only
 * folders, holds, progress and pairing into a copy of the stored record. Also tests the JSON form
 * of each record, Engine::create's setup from environment variables, and the bounded quit of
 * LockSteps. TestEngine builds an engine over a temporary app folder, with a device-token callback
 * that reads a field the test can change after construction.
 */
#include "sync/engine.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "control/control_client.h"
#include "lock/lock_client.h"
#include "platform/captured_stdout_testing.h"
#include "platform/log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::TempDir;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The token lambda captures this, so a TestEngine must stay where it was built. Tests change token
// at any time, and the engine sees the new value at its next call.
struct TestEngine {
  TempDir dir{"tovara-engine-"};
  std::optional<std::string> token;
  std::shared_ptr<Engine> engine;
  TestEngine() {
    EngineParts parts;
    parts.app_dir = dir.path() / "app";
    parts.device_token = [this] { return token; };
    engine = std::make_shared<Engine>(std::move(parts));
  }
};

// A minimal space with its four required strings filled; every optional is null and every flag
// false, as bare_json below spells out.
SpaceStatus space_status(std::string id) {
  SpaceStatus s;
  s.id = std::move(id);
  s.name = "Nome";
  s.kind = "pessoal";
  s.backend_kind = "nas";
  return s;
}

TEST(Engine, FreshEngine) {
  TestEngine t;
  Engine& e = *t.engine;
  // Construction makes the filters and workdirs folders under app_dir but does not write the
  // rclone config yet.
  EXPECT_TRUE(std::filesystem::is_directory(t.dir.path() / "app/filters"));
  EXPECT_TRUE(std::filesystem::is_directory(t.dir.path() / "app/workdirs"));
  EXPECT_EQ(e.gen_conf, t.dir.path() / "app/rclone.gen.conf");
  EXPECT_FALSE(std::filesystem::exists(e.gen_conf));
  // A fresh engine starts dirty, so the first round does work; it is not running, and its
  // generation is zero.
  EXPECT_TRUE(e.dirty.load());
  EXPECT_FALSE(e.running.load());
  EXPECT_EQ(e.generation.load(), 0u);
  EXPECT_FALSE(e.rclone.kept().has_value());
  // No token means paired is false, and every list is empty.
  EXPECT_EQ(sync_status_to_json(status_snapshot(e)),
            R"({"state":"ocioso","last":null,"last_changes":0,"conflicts":[],"detail":null,)"
            R"("paired":false,"device_refused":false,"service":null,"held":[],"readonly":[],"spaces":[]})");
}

TEST(Engine, SnapshotReadsTheCurrentKeysHoldsAndProgress) {
  TestEngine t;
  Engine& e = *t.engine;
  {
    std::vector<SpaceStatus> spaces = {space_status("a"), space_status("b")};
    // A pending preview stored on the record is not what the snapshot shows; the snapshot takes
    // pending from e.held only.
    spaces[0].pending = Preview{9, 9, 9, true, std::nullopt, std::nullopt};  // stale: discarded
    e.status.set_spaces(spaces);
    e.status.set_paired(false);
  }
  e.edits.note("a::docs", std::chrono::steady_clock::now());
  e.edits.note("b::src", std::chrono::steady_clock::now());
  {
    // The tool mutex is held around add, as the read-only set is used here.
    MutexLock tools(e.read_only.tool_mutex());
    e.read_only.add("b::lib", "/b/lib");
  }
  e.held.hold("b", Preview{1, 2, 3, false, std::nullopt, std::nullopt});
  // Gives space a a Progress{50, 7}, which the snapshot attaches to that space.
  set_progress(e, "a", 50, 7);
  // The token is set after set_paired(false); the snapshot still reports paired, because it asks
  // the callback at the call.
  t.token = "token";

  SyncStatus snap = status_snapshot(e);
  EXPECT_TRUE(snap.paired);  // read again at the call
  // The held keys come from the edit entries, in the "{space}::{path}" form. Their order is not
  // fixed, hence the unordered match.
  EXPECT_THAT(snap.held, UnorderedElementsAre("a::docs", "b::src"));
  EXPECT_THAT(snap.readonly, UnorderedElementsAre("b::lib"));
  EXPECT_EQ(snap.spaces[0].pending, std::nullopt);
  EXPECT_EQ(snap.spaces[0].progress, (Progress{50, 7}));
  EXPECT_EQ(snap.spaces[1].pending, (Preview{1, 2, 3, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(snap.spaces[1].progress, std::nullopt);

  // The record itself keeps no keys, holds or progress.
  EXPECT_TRUE(e.status.copy().held.empty());
  EXPECT_EQ(e.status.spaces()[1].pending, std::nullopt);

  e.held.drop("b");
  clear_progress(e, "a");
  // Clearing progress for an id that has none must be a no-op rather than an error.
  clear_progress(e, "nenhum");
  t.token.reset();
  snap = status_snapshot(e);
  EXPECT_FALSE(snap.paired);
  EXPECT_EQ(snap.spaces[1].pending, std::nullopt);
  EXPECT_EQ(snap.spaces[0].progress, std::nullopt);
}

TEST(Engine, StatusSetStateReplacesStateAndDetail) {
  TestEngine t;
  // set_state replaces the state and detail together; a nullopt detail clears the previous one.
  t.engine->status.set_state(kStateError, "Fotos: falhou");
  EXPECT_EQ(t.engine->status.copy().state, "erro");
  EXPECT_EQ(t.engine->status.copy().detail, "Fotos: falhou");
  t.engine->status.set_state(kStateSyncing, std::nullopt);
  EXPECT_EQ(t.engine->status.copy().state, "sincronizando");
  EXPECT_EQ(t.engine->status.copy().detail, std::nullopt);
}

TEST(EngineJson, RecordsInDeclarationOrder) {
  EXPECT_EQ(preview_to_json(Preview{0, 0, 0, false, "rclone ausente", std::nullopt}),
            R"({"to_remote":0,"to_local":0,"deletes":0,"first":false,"error":"rclone ausente","cause":null})");
  EXPECT_EQ(preview_to_json(Preview{3, 4, 5, true, std::nullopt, std::nullopt}),
            R"({"to_remote":3,"to_local":4,"deletes":5,"first":true,"error":null,"cause":null})");
  // The largest uint32_t is written in full.
  EXPECT_EQ(progress_to_json(Progress{4294967295u, 2}), R"({"pct":4294967295,"files":2})");

  SpaceStatus s;
  s.id = "sp1";
  // The name holds a quote, a backslash and a non-ASCII letter, to check escaping.
  s.name = "Fotos \"de\" casa\\ç";
  s.kind = "compartilhado";
  s.backend_kind = "nas";
  s.encrypted = true;
  s.local_path = "/home/m/Fotos";
  s.remote_path = "/mnt/nas/fotos";
  s.configured = true;
  s.activated = true;
  s.pending = Preview{1, 0, 2, false, std::nullopt, std::nullopt};
  s.progress = Progress{10, 1};
  s.members = {"a@x", "b@y"};
  s.owner = "a@x";
  s.last_error = "Safety abort";
  s.subpath = "fotos/2026";
  s.connection_id = "nas-1";
  const std::string space_json =
      R"({"id":"sp1","name":"Fotos \"de\" casa\\ç","kind":"compartilhado","backend_kind":"nas",)"
      R"("encrypted":true,"local_path":"/home/m/Fotos","remote_path":"/mnt/nas/fotos",)"
      R"("configured":true,"activated":true,"needs_gdrive_auth":false,)"
      R"("pending":{"to_remote":1,"to_local":0,"deletes":2,"first":false,"error":null,"cause":null},)"
      R"("progress":{"pct":10,"files":1},"members":["a@x","b@y"],"owner":"a@x","last_error":"Safety abort","removed":false,)"
      R"("subpath":"fotos/2026","connection_id":"nas-1"})";
  EXPECT_EQ(space_status_to_json(s), space_json);

  SpaceStatus bare = space_status("x");
  const std::string bare_json =
      R"({"id":"x","name":"Nome","kind":"pessoal","backend_kind":"nas","encrypted":false,)"
      R"("local_path":null,"remote_path":null,"configured":false,"activated":false,)"
      R"("needs_gdrive_auth":false,"pending":null,"progress":null,"members":[],"owner":"","last_error":null,)"
      R"("removed":false,"subpath":"","connection_id":""})";
  // In a list, each record is identical to its single form, joined by commas.
  EXPECT_EQ(space_statuses_to_json({s, bare}), "[" + space_json + "," + bare_json + "]");
  EXPECT_EQ(space_statuses_to_json({}), "[]");

  SyncStatus st;
  st.state = "erro";
  // last is written as a bare number.
  st.last = 1765860000;
  st.last_changes = 12;
  st.conflicts = {"[sp1] conflito"};
  st.detail = "Fotos: x";
  st.paired = true;
  st.held = {"sp1::a"};
  st.readonly = {"sp1::b"};
  st.spaces = {bare};
  EXPECT_EQ(
      sync_status_to_json(st),
      R"({"state":"erro","last":1765860000,"last_changes":12,"conflicts":["[sp1] conflito"],)"
      R"("detail":"Fotos: x","paired":true,"device_refused":false,"service":null,"held":["sp1::a"],"readonly":["sp1::b"],)"
      R"("spaces":[)" +
          bare_json + "]}");
}

// With APPDATA set, the app folder is APPDATA/tovara. Without a device token the lock client is
// not built, and a warning says so. TOVARA_WORKER gives a control address, so the control client
// is still built.
TEST(EngineCreate, WithoutDeviceTokenRunsWithoutEditLocks) {
  TempDir dir("tovara-engine-create-");
  test::ScopedEnv env;
  env.set("APPDATA", dir.str());
  env.unset("TOVARA_DEVICE_TOKEN");
  env.set("TOVARA_WORKER", "http://127.0.0.1:9");
  test::CapturedStdout out;
  // Stdout is captured during create so that its log lines can be checked below.
  auto engine = Engine::create();
  std::string logged = out.text();
  EXPECT_EQ(engine->app_dir, dir.path() / "tovara");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "tovara/filters"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "tovara/workdirs"));
  EXPECT_TRUE(engine->control != nullptr);
  EXPECT_TRUE(engine->lock == nullptr);
  EXPECT_FALSE(status_snapshot(*engine).paired);
  EXPECT_THAT(logged, HasSubstr("WARN"));
  EXPECT_THAT(logged, HasSubstr("lock desativado"));
  EXPECT_THAT(logged, HasSubstr(R"("sem device token — pareie o dispositivo")"));
  // An absent token does not switch off the control plane: its "off" message must not appear.
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("control plane off")));
}

// With no APPDATA, XDG_CONFIG_HOME or HOME, the app folder is the relative "tovara" in the working
// folder.
TEST(EngineCreate, WithoutAnyDataFolderUsesTovaraInTheWorkingFolder) {
  TempDir dir("tovara-engine-cwd-");
  test::ScopedEnv env;
  env.unset("APPDATA");
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  env.set("TOVARA_DEVICE_TOKEN", "tok-de-teste");
  // The working folder is process-wide. It is restored straight after create and before any check,
  // and the checks below use the absolute dir.path().
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto engine = Engine::create();
  std::filesystem::current_path(old);
  // gen_conf stays relative, as create built it.
  EXPECT_EQ(engine->gen_conf, std::filesystem::path("tovara") / "rclone.gen.conf");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "tovara/filters"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "tovara/workdirs"));
  // A token from the environment: paired, and the edit-lock client is built.
  EXPECT_TRUE(engine->lock != nullptr);
  EXPECT_TRUE(status_snapshot(*engine).paired);
}

// A quit that waits for a step that never ends gives up after its limit
// (a quit must not hang on a slow service); no step begins after it.
TEST(LockSteps, TheQuitWaitsABoundedTimeAndNoStepBeginsAfter) {
  LockSteps steps;
  // begin succeeds while no quit has started.
  ASSERT_TRUE(steps.begin());
  const auto t0 = std::chrono::steady_clock::now();
  // quit returns false when the step under way did not end within the limit.
  EXPECT_FALSE(steps.quit(std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  // A timed-out quit still leaves the steps marked as quitting.
  EXPECT_TRUE(steps.quitting());
  steps.end();
  // After a quit, begin refuses, so no new step can start.
  EXPECT_FALSE(steps.begin());
  // Once no step is under way, quit succeeds even with a zero wait.
  EXPECT_TRUE(steps.quit(std::chrono::milliseconds(0)));
}

// The end of the step under way wakes the quit that waits for it at once,
// however long the quit would wait.
TEST(LockSteps, TheEndOfTheStepUnderWayWakesTheQuitAtOnce) {
  LockSteps steps;
  ASSERT_TRUE(steps.begin());
  // The thread ends its step only once quitting is set, which makes quit be already waiting when
  // end is called.
  std::thread step([&] {
    while (!steps.quitting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    steps.end();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(steps.quit(std::chrono::seconds(30)));
  // A 15-second bound well under the 30-second limit shows that end woke the quit, not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  // Joined before steps leaves scope, since the thread holds a reference to it.
  step.join();
}

}  // namespace
}  // namespace tovara
