#include "sync/round.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/file_lock.h"
#include "sync/local_space_testing.h"
#include "sync/preview.h"

namespace tovara {
namespace {

using ::testing::HasSubstr;
using tovara::synctest::LocalSpaces;
using tovara::synctest::read_text;
using tovara::synctest::write_text;
namespace fs = std::filesystem;

// Without a control client the refresh changes nothing, so these rounds run
// over the spaces the test configures itself.

SyncStatus status_of(Engine& e) { return status_snapshot(e); }

TEST(Round, NoActivatedSpaceLeavesTheLastRoundAlone) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  env.engine->spaces.update([](ActiveSpace& s) { s.activated = false; });
  env.engine->status.finish_round({kStateIdle, "antes", 7, 3, {}});
  ASSERT_TRUE(sync_once(*env.engine).ok());
  SyncStatus st = status_of(*env.engine);
  EXPECT_EQ(st.state, "ocioso");
  EXPECT_FALSE(st.detail);
  EXPECT_EQ(st.last, 7u);
  EXPECT_EQ(st.last_changes, 3u);
  EXPECT_FALSE(fs::exists(s.remote));
}

TEST(Round, SyncsActivatedSpacesAndCountsChanges) {
  LocalSpaces env;
  ActiveSpace a = env.add("a");
  ActiveSpace b = env.add("b");
  write_text(a.local / "1.txt", "1");
  write_text(b.local / "2.txt", "2");
  write_text(b.local / "3.txt", "3");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  SyncStatus st = status_of(*env.engine);
  EXPECT_EQ(st.state, "ocioso");
  EXPECT_TRUE(st.last.has_value());
  EXPECT_EQ(st.last_changes, 3u);
  EXPECT_EQ(read_text(fs::path(b.remote) / "3.txt"), "3");
}

TEST(Round, DeletionIsHeldUntilTheConfirmedRun) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  for (int i = 0; i < 4; ++i) write_text(s.local / ("f" + std::to_string(i)), "x");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  fs::remove(s.local / "f1");

  ASSERT_TRUE(sync_once(*env.engine).ok());
  SyncStatus st = status_of(*env.engine);
  EXPECT_EQ(st.state, "ocioso");
  ASSERT_TRUE(env.engine->held.contains("s1"));
  EXPECT_EQ(env.engine->held.find("s1")->deletes, 1u);
  EXPECT_FALSE(env.engine->held.find("s1")->first);
  EXPECT_TRUE(fs::exists(fs::path(s.remote) / "f1"));

  // A held space is left alone by later rounds, whatever changed.
  write_text(s.local / "novo.txt", "n");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_FALSE(fs::exists(fs::path(s.remote) / "novo.txt"));

  ASSERT_TRUE(sync_space(*env.engine, "s1").ok());
  EXPECT_FALSE(fs::exists(fs::path(s.remote) / "f1"));
  EXPECT_EQ(read_text(fs::path(s.remote) / "novo.txt"), "n");
  EXPECT_TRUE(env.engine->held.empty());
  st = status_of(*env.engine);
  EXPECT_EQ(st.state, "ocioso");
  EXPECT_EQ(st.last_changes, 2u);
}

// A first run stopped by the scope gate says why; nothing waits for a
// confirmation that could not let it through.
TEST(Round, GatedFirstRunFailsWithTheGatesReason) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "repo/.git/HEAD", "ref");
  Status st = sync_once(*env.engine);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(env.engine->held.empty());
  SyncStatus snap = status_of(*env.engine);
  EXPECT_EQ(snap.state, "erro");
  EXPECT_EQ(snap.detail, "Espaço s1: GATE[s1]: .git no escopo (repo/.git/HEAD) — abortado");
  EXPECT_EQ(env.engine->failures.find("s1"), "GATE[s1]: .git no escopo (repo/.git/HEAD) — abortado");
}

TEST(Round, FailuresWithoutHoldAreCollectedInOrder) {
  LocalSpaces env;
  ActiveSpace a = env.add("a");
  ActiveSpace b = env.add("b");
  write_text(a.local / "x", "x");
  write_text(b.local / "y", "y");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  // Both remotes become unreachable (a remote rclone does not know): the
  // runs fail, nothing waits for a confirmation, so the failures are errors.
  env.engine->spaces.update([](ActiveSpace& s) {
    s.backend_kind = "r2";
    s.remote = "sem-remoto-" + s.id + ":pasta";
  });
  Status st = sync_once(*env.engine);
  ASSERT_FALSE(st.ok());
  SyncStatus snap = status_of(*env.engine);
  EXPECT_EQ(snap.state, "erro");
  ASSERT_TRUE(snap.detail);
  // Each space with rclone's own reason, without its time stamp or the
  // paths of the work folder; the card of each space says the same.
  EXPECT_THAT(*snap.detail, ::testing::MatchesRegex("Espaço a: [A-Z][^|]+ \\| Espaço b: [A-Z][^|]+"));
  EXPECT_THAT(*snap.detail, ::testing::Not(HasSubstr("workdirs")));
  EXPECT_THAT(*snap.detail, ::testing::Not(::testing::ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2}")));
  EXPECT_EQ("Espaço a: " + env.engine->failures.find("a").value_or("") +
                " | Espaço b: " + env.engine->failures.find("b").value_or(""),
            *snap.detail);
  EXPECT_EQ(st.error().text(), "rodada com erros: " + *snap.detail);
  EXPECT_TRUE(env.engine->held.empty());
}

TEST(Round, SingleFlight) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "x", "x");
  env.engine->running = true;
  env.engine->dirty = false;
  EXPECT_TRUE(sync_once(*env.engine).ok());
  EXPECT_TRUE(env.engine->dirty);  // another round is asked for
  EXPECT_EQ(status_of(*env.engine).last, std::nullopt);

  // A confirmed run waits for the one under way, then runs.
  std::atomic<bool> returned{false};
  std::thread confirm([&] {
    EXPECT_TRUE(sync_space(*env.engine, "s1").ok());
    returned = true;
  });
  while (env.engine->round_end.waiting() == 0 && !returned) std::this_thread::yield();
  EXPECT_FALSE(returned);
  EXPECT_FALSE(fs::exists(s.remote));
  env.engine->running = false;
  env.engine->round_end.notify();
  confirm.join();
  EXPECT_EQ(read_text(fs::path(s.remote) / "x"), "x");
  EXPECT_FALSE(env.engine->running);
  EXPECT_TRUE(sync_space(*env.engine, "nao-existe").ok());
  EXPECT_EQ(status_of(*env.engine).state, "ocioso");
}

// A held space waits for the user even when an unconfirmed run of it would
// now go through: only a confirmed run (or pausing, leaving, deleting it)
// ends the hold.
TEST(Round, AHeldSpaceIsNotRunUntilConfirmed) {
  LocalSpaces env;
  ActiveSpace held = env.add("retido");
  ActiveSpace free = env.add("livre");
  write_text(held.local / "espera.txt", "e");
  write_text(free.local / "vai.txt", "v");
  {
    Preview shown;
    shown.deletes = 3;
    env.engine->held.hold("retido", shown);
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sync_once(*env.engine).ok());
    EXPECT_FALSE(fs::exists(fs::path(held.remote) / "espera.txt"));
    EXPECT_EQ(env.engine->held.find("retido")->deletes, 3u);  // the preview the user is shown
  }
  EXPECT_EQ(read_text(fs::path(free.remote) / "vai.txt"), "v");
  ASSERT_TRUE(sync_space(*env.engine, "retido").ok());
  EXPECT_EQ(read_text(fs::path(held.remote) / "espera.txt"), "e");
  EXPECT_TRUE(env.engine->held.empty());
}

// While another process of the device runs a round (it holds the data
// folder's round lock), rounds here return at once; a
// round asks for another one later, so the change that woke it is not lost;
// a confirmation waits for it.
TEST(Round, AnotherProcessRunningARoundKeepsThisOneOut) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "x", "x");
  {
    Preview first;
    first.first = true;
    env.engine->held.hold("s1", first);
  }
  auto other = try_lock_file(env.engine->app_dir / kRoundLockName);
  ASSERT_TRUE(other.ok() && other->held());
  env.engine->dirty = false;
  EXPECT_TRUE(sync_once(*env.engine).ok());
  EXPECT_TRUE(env.engine->dirty);
  EXPECT_FALSE(fs::exists(s.remote));
  EXPECT_EQ(status_of(*env.engine).last, std::nullopt);

  // A confirmation waits for the other process's round, then runs.
  std::thread confirm([&] { EXPECT_TRUE(sync_space(*env.engine, "s1").ok()); });
  *other = FileLock();
  confirm.join();
  EXPECT_FALSE(env.engine->held.contains("s1"));
  EXPECT_EQ(read_text(fs::path(s.remote) / "x"), "x");
  write_text(s.local / "y", "y");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_EQ(read_text(fs::path(s.remote) / "y"), "y");
}

TEST(Preview, CountsWhatARunWouldDo) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  Preview first = preview_space(*env.engine, s);
  EXPECT_TRUE(first.first);
  EXPECT_FALSE(first.error);
  EXPECT_TRUE(fs::is_directory(s.remote));  // the remote is made before a first dry run

  for (int i = 0; i < 4; ++i) write_text(s.local / ("f" + std::to_string(i)), "x");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  write_text(s.local / "novo", "n");
  write_text(s.local / "f0", "mudou");
  write_text(fs::path(s.remote) / "la", "l");
  fs::remove(fs::path(s.remote) / "f3");
  Preview p = preview_space_by_id(*env.engine, "s1");
  EXPECT_FALSE(p.first);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.to_remote, 2u);
  EXPECT_EQ(p.to_local, 1u);
  EXPECT_EQ(p.deletes, 1u);
  // Nothing was done.
  EXPECT_TRUE(fs::exists(s.local / "f3"));

  Preview none = preview_space_by_id(*env.engine, "outro");
  EXPECT_EQ(none.error, "espaço sem caminho configurado");
}

}  // namespace
}  // namespace tovara
