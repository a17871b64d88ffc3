#include "sync/watcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "lock/lock_client.h"
#include "platform/file_lock.h"
#include "sync/local_space_testing.h"
#include "sync/round.h"
#include "sync/tick.h"

namespace tovara {
namespace {

using namespace std::chrono_literals;
using tovara::synctest::eventually;
using tovara::synctest::LocalSpaces;
using tovara::synctest::write_text;
namespace fs = std::filesystem;

TEST(IgnoredPaths, OnlyStrictlyInsideTheIgnoredFolders) {
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {"/s/a/.git/HEAD", true},         {"/s/.git", false},  // the folder itself is not inside it
      {"/s/node_modules/x/y.js", true}, {"/s\\node_modules\\x.js", true},
      {"/s/.GIT/HEAD", false},          {"/s/.secrets/k", true},
      {"/s/target/debug/a", true},      {"/s/dist/a", true},
      {"/s/.lumet-inspector/x", true},  {"/build/dist/space/a.txt", true},  // above the root counts too
      {"/s/distant/a", false},          {"/s/a.git/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored_path(c.path), c.ignored) << c.path;
}

// Short waits, so a change of the generation is seen at once.
constexpr WatchTimings kQuick{50ms, 50ms, 50ms};

// An engine whose changes are recorded as edits (a lock client that is
// never asked anything here), so each counted change leaves its key.
EngineParts recording_edits() {
  EngineParts parts;
  auto lock = LockClient::create("http://127.0.0.1:9", "token", 1s);
  EXPECT_TRUE(lock.ok());
  if (lock.ok()) parts.lock = std::make_shared<LockClient>(std::move(*lock));
  return parts;
}

TEST(Watcher, ChangesWakeTheTickAndFollowTheSpaceList) {
  LocalSpaces env(recording_edits());
  ActiveSpace a = env.add("a");
  fs::create_directories(a.local / ".git");  // before the watch: only what happens inside it counts
  env.engine->dirty = false;
  std::jthread watcher(
      [engine = env.engine](std::stop_token stop) { watcher_loop(engine, stop, create_folder_watch, kQuick); });

  ASSERT_TRUE(eventually([&] {
    write_text(a.local / "probe", "p");
    return env.engine->dirty.exchange(false);
  }));
  EXPECT_TRUE(env.engine->edits.contains("a::probe"));

  // Changes are handled in the order they happen: once the change after the
  // one inside the ignored folder is recorded, that one was passed over.
  write_text(a.local / ".git/HEAD", "x");
  write_text(a.local / "sub/deep/f.txt", "x");
  ASSERT_TRUE(eventually([&] { return env.engine->edits.contains("a::sub"); }));
  EXPECT_TRUE(env.engine->dirty.load());
  EXPECT_FALSE(env.engine->edits.contains("a::.git"));

  // A space added later is watched once the generation moves on.
  ActiveSpace b = env.add("b");
  env.engine->generation.fetch_add(1);
  ASSERT_TRUE(eventually([&] {
    write_text(b.local / "g.txt", "y");
    return env.engine->edits.contains("b::g.txt");
  }));
}

TEST(Watcher, EmptyListWaitsForTheGenerationAndStopsPromptly) {
  LocalSpaces env;
  env.engine->dirty = false;
  auto started = std::chrono::steady_clock::now();
  {
    std::jthread watcher([engine = env.engine](std::stop_token stop) { watcher_loop(engine, stop); });
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(Watcher, FactoryFailureIsRetried) {
  LocalSpaces env;
  std::atomic<int> calls{0};
  FolderWatchFactory failing = [&]() -> Result<std::unique_ptr<FolderWatch>> {
    ++calls;
    return Error("sem inotify");
  };
  {
    std::jthread watcher([&, engine = env.engine](std::stop_token stop) { watcher_loop(engine, stop, failing); });
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
  }
  EXPECT_EQ(calls.load(), 1);  // the next try waits 5 s; the stop ended the wait

  // With a short retry wait the tries go on.
  std::jthread watcher([&, engine = env.engine](std::stop_token stop) { watcher_loop(engine, stop, failing, kQuick); });
  EXPECT_TRUE(eventually([&] { return calls.load() >= 4; }));
}

TEST(Tick, RefreshesOncePerMinuteAndRunsARoundWhenWoken) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "a.txt", "a");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(env.engine->dirty.load());  // a new engine runs a round at its first tick
  tick_at(*env.engine, t0);
  EXPECT_EQ(env.engine->last_refresh.last(), t0);
  EXPECT_FALSE(env.engine->dirty.load());
  EXPECT_TRUE(fs::exists(fs::path(s.remote) / "a.txt"));

  // Without edit locks (no step that asks the service every tick), every
  // half minute, so that a service out of reach is told within a minute.
  tick_at(*env.engine, t0 + 29900ms);
  EXPECT_EQ(env.engine->last_refresh.last(), t0);
  tick_at(*env.engine, t0 + 30s);
  EXPECT_EQ(env.engine->last_refresh.last(), t0 + 30s);

  // Woken while a round runs: no round of its own, and the flag stays up,
  // so the next tick runs the round that takes the change.
  write_text(s.local / "b.txt", "b");
  env.engine->dirty = true;
  env.engine->running = true;
  tick_at(*env.engine, t0 + 61s);
  env.engine->running = false;
  EXPECT_TRUE(env.engine->dirty.load());
  EXPECT_FALSE(fs::exists(fs::path(s.remote) / "b.txt"));
  tick_at(*env.engine, t0 + 76s);
  EXPECT_FALSE(env.engine->dirty.load());
  EXPECT_TRUE(fs::exists(fs::path(s.remote) / "b.txt"));
}

// With edit locks, whose step asks the service every tick, the refresh
// comes once a minute.
TEST(Tick, WithEditLocksRefreshesOncePerMinute) {
  auto client = LockClient::create("http://127.0.0.1:1", "tvd_teste", std::chrono::seconds(1));
  ASSERT_TRUE(client.ok()) << client.error().text();
  EngineParts parts;
  parts.lock = std::make_shared<LockClient>(std::move(*client));
  LocalSpaces env(std::move(parts));
  env.add("s1");
  auto t0 = std::chrono::steady_clock::now();
  tick_at(*env.engine, t0);
  EXPECT_EQ(env.engine->last_refresh.last(), t0);
  tick_at(*env.engine, t0 + 59900ms);
  EXPECT_EQ(env.engine->last_refresh.last(), t0);
  tick_at(*env.engine, t0 + 60s);
  EXPECT_EQ(env.engine->last_refresh.last(), t0 + 60s);
}

// A change the watcher sees while another round runs — in this process or
// in another one holding the round lock — is synchronised by a later tick,
// with no further change needed.
TEST(Tick, AChangeSeenDuringAnotherRoundIsNotDropped) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(Engine&)> busy;  // makes another round run; gives its end
  };
  const std::vector<Case> cases = {
      {"a round of this process",
       [](Engine& e) -> std::function<void()> {
         e.running = true;
         return [&e] { e.running = false; };
       }},
      {"a round of another process",
       [](Engine& e) -> std::function<void()> {
         auto taken = try_lock_file(e.app_dir / kRoundLockName);
         EXPECT_TRUE(taken.ok() && taken->held());
         auto lock = std::make_shared<FileLock>(std::move(*taken));
         return [lock] { *lock = FileLock(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSpaces env;
    ActiveSpace s = env.add("s1");
    write_text(s.local / "base.txt", "b");  // bisync refuses an empty baseline
    auto t0 = std::chrono::steady_clock::now();
    tick_at(*env.engine, t0);  // the first round: the baseline
    ASSERT_TRUE(fs::exists(fs::path(s.remote) / "base.txt"));
    std::jthread watcher([engine = env.engine](std::stop_token stop) { watcher_loop(engine, stop); });
    ASSERT_TRUE(eventually([&] {
      write_text(s.local / "sonda.txt", "p");
      return env.engine->dirty.load();
    }));

    auto end_busy = c.busy(*env.engine);
    env.engine->dirty = false;
    write_text(s.local / "durante.txt", "d");
    ASSERT_TRUE(eventually([&] { return env.engine->dirty.load(); }));
    tick_at(*env.engine, t0 + 15s);
    EXPECT_FALSE(fs::exists(fs::path(s.remote) / "durante.txt"));
    end_busy();
    tick_at(*env.engine, t0 + 30s);
    EXPECT_TRUE(fs::exists(fs::path(s.remote) / "durante.txt")) << status_snapshot(*env.engine).detail.value_or("");
  }
}

// Another computer's change at a NAS folder arrives at the next tick, not
// at the next idle minute: the look costs a few milliseconds here. A tick
// that finds nothing changed since the last round began runs no bisync
// (the round after the baseline sees the baseline's own writes: it cannot
// tell them from another computer's made meanwhile).
TEST(Tick, AnIdleComputerLooksAtACheapRemoteAtEveryTick) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "a.txt", "a");
  auto t0 = std::chrono::steady_clock::now();
  tick_at(*env.engine, t0);  // the first round: the baseline
  ASSERT_TRUE(fs::exists(fs::path(s.remote) / "a.txt"));
  auto listings = [&] {
    std::string out;
    for (const auto& e : fs::directory_iterator(s.workdir))
      out += e.path().filename().string() + "@" +
             std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) + "\n";
    return out;
  };
  tick_at(*env.engine, t0 + 15s);
  const std::string settled = listings();
  tick_at(*env.engine, t0 + 30s);
  tick_at(*env.engine, t0 + 45s);
  EXPECT_EQ(listings(), settled);

  write_text(fs::path(s.remote) / "de-fora.txt", "outro computador");
  tick_at(*env.engine, t0 + 50s);
  EXPECT_EQ(synctest::read_text(s.local / "de-fora.txt"), "outro computador");
}

TEST(Tick, ALooksSpacingFollowsWhatItCost) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, milliseconds> cases[] = {
      {milliseconds(0), milliseconds(0)},         // every tick
      {milliseconds(5), milliseconds(1000)},      // 10,000 files on a local disk: every tick
      {milliseconds(100), milliseconds(20000)},   // a slow share: every other tick
      {milliseconds(300), milliseconds(60000)},   // at least once a minute
      {milliseconds(5000), milliseconds(60000)},  // however dear
  };
  for (const auto& [cost, spacing] : cases) {
    SCOPED_TRACE(cost.count());
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(look_spacing(cost)), spacing);
  }
}

TEST(Tick, LoopTicksEveryIntervalUntilStopped) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "a.txt", "a");
  {
    std::jthread ticker([engine = env.engine](std::stop_token stop) { tick_loop(engine, stop, 20ms); });
    ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(s.remote) / "a.txt"); }));
    // Woken again: a later tick runs the next round.
    write_text(s.local / "b.txt", "b");
    env.engine->dirty = true;
    ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(s.remote) / "b.txt"); }));
  }
  // Stopped with the default interval: the wait ends at once.
  auto started = std::chrono::steady_clock::now();
  {
    std::jthread ticker([engine = env.engine](std::stop_token stop) { tick_loop(engine, stop); });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace tovara
