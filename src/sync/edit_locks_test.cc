#include "sync/edit_locks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include <httplib.h>

#include "acl/readonly_file.h"
#include "lock/lock_client.h"
#include "platform/captured_stdout_testing.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/scoped_env.h"
#include "sync/bisync_run.h"
#include "sync/local_space_testing.h"
#include "sync/rclone_path.h"
#include "sync/round.h"
#include "sync/startup_reset.h"
#include "sync/watcher.h"

namespace tovara {
namespace {

using namespace std::chrono_literals;
using tovara::synctest::deny_write;
using tovara::synctest::eventually;
using tovara::synctest::LocalSpaces;
using tovara::synctest::read_text;
using tovara::synctest::remove_deny;
using tovara::synctest::write_text;
namespace fs = std::filesystem;

bool writable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & 0200) != 0;
}

std::vector<std::string> locks_at(const LockClient& c) {
  std::vector<std::string> out;
  auto st = c.status();
  EXPECT_TRUE(st.ok()) << st.error().text();
  if (st.ok())
    for (const auto& l : *st) out.push_back(l.product);
  return out;
}

TEST(EditKey, FirstSpaceThatHoldsThePath) {
  std::vector<ActiveSpace> spaces(2);
  spaces[0].id = "outer";
  spaces[0].local = "/data/outer";
  spaces[1].id = "inner";
  spaces[1].local = "/data/outer/inner";
  EXPECT_EQ(edit_key_for(spaces, "/data/outer/a.txt"), "outer::a.txt");
  EXPECT_EQ(edit_key_for(spaces, "/data/outer/inner/x/y"), "outer::inner");
  EXPECT_EQ(edit_key_for(spaces, "/data//outer///docs/z"), "outer::docs");
  EXPECT_EQ(edit_key_for(spaces, "/data/outer"), std::nullopt);
  EXPECT_EQ(edit_key_for(spaces, "/data/outerx/a"), std::nullopt);
  EXPECT_EQ(edit_key_for(spaces, "/elsewhere/a"), std::nullopt);
  std::swap(spaces[0], spaces[1]);
  EXPECT_EQ(edit_key_for(spaces, "/data/outer/inner/x/y"), "inner::x");
}

TEST(EditKey, FoldersThatCanBecomeReadOnly) {
  test::TempDir t;
  for (const char* d : {"docs", ".hidden", "node_modules", "target", "dist", "Fotos"}) t.make_dir(d);
  t.write_file("file.txt", "x");
  fs::create_directory_symlink(t.path() / "docs", t.path() / "atalho");
  auto names = space_folders(t.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Fotos", "docs"}));
  EXPECT_TRUE(space_folders(t.path() / "missing").empty());
}

// Two devices of one account, each with an engine whose lock client speaks
// to the real control service, and the same space in a folder of its own.
class EditLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = test::register_account(svc_, "dono@example.com");
    for (int i = 0; i < 2; ++i) {
      auto device = test::pair_device(svc_, account_, "PC " + std::to_string(i));
      if (i == 0) {
        test::TestSpace space;
        space.name = "Projetos";
        id_ = test::create_space(svc_, device.device_token, space);
      }
      tokens_[i] = device.device_token;
      dev_[i] = start(i);
    }
  }

  // The program of device i starting: a new engine, nothing in memory.
  std::unique_ptr<LocalSpaces> start(int i) {
    auto client = LockClient::create(svc_.base_url(), tokens_[i], 15s);
    EXPECT_TRUE(client.ok()) << client.error().text();
    EngineParts parts;
    parts.lock = std::make_shared<LockClient>(std::move(*client));
    parts.store = LocalStore(stores_[i].path());  // readonly.json of each device
    auto dev = std::make_unique<LocalSpaces>(std::move(parts));
    dev->add(id_);
    fs::path local = dev->tmp.path() / ("local-" + id_);
    fs::create_directories(local / "proj");
    write_text(local / "proj/a.txt", "a");
    return dev;
  }

  Engine& engine(int i) { return *dev_[i]->engine; }
  fs::path local(int i) { return dev_[i]->tmp.path() / ("local-" + id_); }
  std::string key(const std::string& name) { return id_ + "::" + name; }

  test::ControlService svc_{test::few_workers()};
  test::TestAccount account_;
  std::string id_;
  std::string tokens_[2];
  test::TempDir stores_[2] = {test::TempDir("tovara-store-"), test::TempDir("tovara-store-")};
  std::unique_ptr<LocalSpaces> dev_[2];
};

TEST_F(EditLocks, AnEditHereMakesTheFolderReadOnlyThereUntilReleased) {
  note_local_change(engine(0), local(0) / "proj/a.txt");
  note_local_change(engine(0), local(0));  // the folder itself: nothing
  ASSERT_EQ(engine(0).edits.keys(), std::vector<std::string>{key("proj")});
  auto t0 = std::chrono::steady_clock::now();
  lock_tick_at(engine(0), t0);
  EXPECT_EQ(locks_at(*engine(0).lock), std::vector<std::string>{key("proj")});
  EXPECT_EQ(status_snapshot(engine(0)).held, std::vector<std::string>{key("proj")});

  lock_tick(engine(1));
  EXPECT_FALSE(writable(local(1) / "proj"));
  EXPECT_FALSE(writable(local(1) / "proj/a.txt"));
  EXPECT_EQ(status_snapshot(engine(1)).readonly, std::vector<std::string>{key("proj")});
  auto recorded = load_readonly_set(engine(1).store);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[key("proj")], local(1) / "proj");

  // 30 s later the edit is still claimed; at 31 s it is released.
  lock_tick_at(engine(0), t0 + 30900ms);
  EXPECT_EQ(locks_at(*engine(0).lock).size(), 1u);
  lock_tick_at(engine(0), t0 + 31s);
  EXPECT_TRUE(engine(0).edits.empty());
  EXPECT_TRUE(locks_at(*engine(0).lock).empty());

  lock_tick(engine(1));
  EXPECT_TRUE(writable(local(1) / "proj"));
  EXPECT_TRUE(writable(local(1) / "proj/a.txt"));
  EXPECT_TRUE(engine(1).read_only.empty());
  EXPECT_EQ(read_text(stores_[1].path() / "readonly.json"), "{}");
}

TEST_F(EditLocks, EditingAHeldFolderLiftsItAndClaimsAreRefused) {
  note_local_change(engine(0), local(0) / "proj/a.txt");
  lock_tick(engine(0));
  lock_tick(engine(1));
  ASSERT_FALSE(writable(local(1) / "proj"));

  // The other device edits anyway: its claim is refused, and its own edit
  // takes the key out of the foreign set, so the folder is writable again.
  note_local_change(engine(1), local(1) / "proj/b.txt");
  lock_tick(engine(1));
  EXPECT_TRUE(writable(local(1) / "proj"));
  EXPECT_EQ(locks_at(*engine(1).lock), std::vector<std::string>{key("proj")});

  // Changes seen during a round are not recorded.
  engine(1).running = true;
  note_local_change(engine(1), local(1) / "other/x");
  engine(1).running = false;
  EXPECT_FALSE(engine(1).edits.contains(key("other")));

  // Quitting releases every recorded edit, refused claims included.
  release_all_locks(engine(1));
  release_all_locks(engine(0));
  EXPECT_TRUE(engine(0).edits.empty());
  EXPECT_TRUE(locks_at(*engine(0).lock).empty());
}

// The step asks the service every tick: a service out of reach is in the
// status record at the next step, with its address, and gone once it answers.
TEST_F(EditLocks, AServiceOutOfReachIsToldByTheNextStep) {
  lock_tick(engine(0));
  EXPECT_EQ(status_snapshot(engine(0)).service, std::nullopt);
  const std::string base = svc_.base_url();
  svc_.stop();
  lock_tick(engine(0));
  auto problem = status_snapshot(engine(0)).service;
  ASSERT_TRUE(problem.has_value());
  EXPECT_TRUE(problem->starts_with("rede GET /status")) << *problem;
  EXPECT_NE(problem->find(base), std::string::npos) << *problem;
  svc_.start();
  lock_tick(engine(0));
  EXPECT_EQ(status_snapshot(engine(0)).service, std::nullopt);
}

// Quitting while a step is under way: the quit waits for it, so the step's
// claim cannot land after the release (the folder would stay read-only on
// the other computers until the lock expired), and no step claims after it.
TEST_F(EditLocks, AClaimOfAStepUnderWayNeverOutlivesTheQuit) {
  note_local_change(engine(0), local(0) / "proj/a.txt");
  lock_tick(engine(0));
  ASSERT_EQ(locks_at(*engine(0).lock), std::vector<std::string>{key("proj")});

  ASSERT_TRUE(engine(0).lock_steps.begin());  // a step has begun, as the tick's would
  std::atomic<bool> released{false};
  std::thread quit([&] {
    release_all_locks(engine(0));
    released = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(released.load()) << "the quit did not wait for the step under way";
  // The step's claim reaches the service now, then the step ends.
  ASSERT_TRUE(engine(0).lock->claim(key("proj")).ok());
  engine(0).lock_steps.end();
  quit.join();
  EXPECT_TRUE(locks_at(*engine(0).lock).empty());

  // A change seen while the program ends claims nothing.
  note_local_change(engine(0), local(0) / "proj/b.txt");
  lock_tick(engine(0));
  EXPECT_TRUE(locks_at(*engine(0).lock).empty());
}

// The tick's own step, claiming when the quit begins: the claim on the wire
// is answered, the step claims nothing more, and the quit, woken by the
// step's end, releases what the step held.
TEST(EditLocksAtTheQuit, AStepUnderWayClaimsNothingMoreOnceTheQuitBegins) {
  httplib::Server service;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> claims, releases;
  bool answer = false;
  service.Post("/claim", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock l(mu);
    claims.push_back(req.body);
    cv.notify_all();
    cv.wait(l, [&] { return answer; });
    res.set_content(R"({"ok":true})", "application/json");
  });
  service.Post("/release", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu);
    releases.push_back(req.body);
    res.set_content(R"({"ok":true})", "application/json");
  });
  service.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"locks":[]})", "application/json");
  });
  const int port = service.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { service.listen_after_bind(); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{service, serving};

  auto client = LockClient::create("http://127.0.0.1:" + std::to_string(port), "tvd_teste", 10s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  EngineParts parts;
  parts.lock = std::make_shared<LockClient>(std::move(*client));
  LocalSpaces env(std::move(parts));
  Engine& engine = *env.engine;
  const auto now = std::chrono::steady_clock::now();
  for (const char* entry : {"a", "b", "c"}) engine.edits.note(std::string("s1::") + entry, now);

  std::thread tick([&] { lock_tick_at(engine, now); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return claims.size() == 1; }));
  }
  std::thread quit([&] { release_all_locks(engine); });
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !engine.lock_steps.quitting() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(engine.lock_steps.quitting());
  {
    std::lock_guard l(mu);
    answer = true;
  }
  cv.notify_all();
  tick.join();
  quit.join();
  std::lock_guard l(mu);
  EXPECT_EQ(claims.size(), 1u) << "the step claimed after the quit began";
  EXPECT_EQ(releases.size(), 3u);
}

// readonly.json lost its content: the folders the last run left read-only
// are found by their mark and made writable, with one warning, before the
// edit-lock step decides afresh.
TEST_F(EditLocks, StartUpResetFindsReadOnlyFoldersWhenTheRecordIsUnreadable) {
  const fs::path record = stores_[1].path() / "readonly.json";
  const std::vector<std::pair<const char*, std::function<void()>>> damages = {
      {"garbage", [&] { write_text(record, "{\"s::velho\": "); }},
      {"not an object of texts", [&] { write_text(record, "[\"velho\"]"); }},
      {"empty", [&] { write_text(record, ""); }},
      {"a folder in its place", [&] { fs::create_directories(record); }},
  };
  ASSERT_TRUE(engine(0).lock->claim(key("proj")).ok());
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    dev_[1] = start(1);
    fs::create_directories(local(1) / "velho/sub");
    for (const char* folder : {"velho", "proj"}) ASSERT_TRUE(deny_write(engine(1), local(1) / folder).ok());
    fs::remove_all(record);
    damage();
    std::string log;
    {
      test::CapturedStdout out;
      reset_read_only(engine(1));
      log = out.text();
    }
    EXPECT_TRUE(writable(local(1) / "velho"));
    EXPECT_TRUE(writable(local(1) / "velho/sub"));
    EXPECT_FALSE(writable(local(1) / "proj"));  // still held by the other device
    EXPECT_EQ(status_snapshot(engine(1)).readonly, std::vector<std::string>{key("proj")});
    size_t warnings = 0;
    for (size_t at = log.find("WARN"); at != std::string::npos; at = log.find("WARN", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_NE(log.find("readonly.json ilegível"), std::string::npos) << log;
    remove_deny(engine(1), local(1) / "proj");
  }
}

// Killed while it held an edit lock, the program starts again: the lock the
// service still lists is this device's own, so its folder stays writable
// here and the lock is let go, while the other device's folder becomes
// writable again at its next step.
TEST_F(EditLocks, ALockLeftBehindByThisDeviceIsItsOwn) {
  note_local_change(engine(0), local(0) / "proj/a.txt");
  lock_tick(engine(0));
  lock_tick(engine(1));
  ASSERT_FALSE(writable(local(1) / "proj"));

  dev_[0] = start(0);  // no release_all_locks: the program was killed
  ASSERT_EQ(locks_at(*engine(0).lock), std::vector<std::string>{key("proj")});
  reset_read_only(engine(0));
  EXPECT_TRUE(writable(local(0) / "proj"));
  EXPECT_TRUE(engine(0).read_only.empty());
  EXPECT_EQ(read_text(stores_[0].path() / "readonly.json"), "{}");
  EXPECT_TRUE(locks_at(*engine(0).lock).empty());

  lock_tick(engine(1));
  EXPECT_TRUE(writable(local(1) / "proj"));

  // Another device's lock still makes the folder read-only here.
  note_local_change(engine(1), local(1) / "proj/a.txt");
  lock_tick(engine(1));
  lock_tick(engine(0));
  EXPECT_FALSE(writable(local(0) / "proj"));
  EXPECT_EQ(locks_at(*engine(0).lock), std::vector<std::string>{key("proj")});
  remove_deny(engine(0), local(0) / "proj");
}

TEST_F(EditLocks, LocksOnFilesAndExcludedNamesChangeNothing) {
  fs::create_directories(local(1) / "node_modules");
  for (const std::string& k : {key("proj/a.txt"), key("node_modules"), key(".cache")})
    ASSERT_TRUE(engine(0).lock->claim(k).ok());
  write_text(local(1) / "solto.txt", "x");
  ASSERT_TRUE(engine(0).lock->claim(key("solto.txt")).ok());
  // A top-level link to a folder outside the space: the folder it leads to
  // is neither made read-only nor recorded as such.
  fs::path outside = dev_[1]->tmp.path() / "fora";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, local(1) / "atalho");
  ASSERT_TRUE(engine(0).lock->claim(key("atalho")).ok());
  std::string log;
  {
    test::CapturedStdout out;
    lock_tick(engine(1));
    log = out.text();
  }
  EXPECT_EQ(log.find("read-only"), std::string::npos) << log;
  EXPECT_TRUE(writable(outside));
  EXPECT_EQ(read_text(stores_[1].path() / "readonly.json"), "{}");
  EXPECT_TRUE(engine(1).read_only.empty());
  EXPECT_TRUE(writable(local(1) / "node_modules"));
  EXPECT_TRUE(writable(local(1) / "solto.txt"));
}

TEST_F(EditLocks, StartUpResetLiftsWhatTheLastRunLeftAndDecidesAfresh) {
  // The last run left two folders read-only; only one lock is still held.
  fs::create_directories(local(1) / "velho");
  ASSERT_TRUE(deny_write(engine(1), local(1) / "velho").ok());
  ASSERT_TRUE(deny_write(engine(1), local(1) / "proj").ok());
  save_readonly_set(engine(1).store, {{key("velho"), local(1) / "velho"}, {key("proj"), local(1) / "proj"}});
  ASSERT_TRUE(engine(0).lock->claim(key("proj")).ok());

  reset_read_only(engine(1));
  EXPECT_TRUE(writable(local(1) / "velho"));
  EXPECT_FALSE(writable(local(1) / "proj"));
  auto recorded = load_readonly_set(engine(1).store);
  EXPECT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded.contains(key("proj")));

  // Without a lock client nothing at all happens.
  LocalSpaces unpaired;
  save_readonly_set(engine(1).store, {{key("proj"), local(1) / "proj"}});
  reset_read_only(*unpaired.engine);
  EXPECT_FALSE(writable(local(1) / "proj"));
  EXPECT_EQ(load_readonly_set(engine(1).store).size(), 1u);
  remove_deny(engine(1), local(1) / "proj");
}

// The system's folder watch on a busy computer: each batch of changes is
// handed on only `delay` after it was read, so the events of what a round
// wrote reach the engine after rclone has ended.
struct SlowWatchState {
  std::chrono::milliseconds delay{0};
  std::atomic<int> roots{0};
  std::atomic<int> quiet{0};  // waits that found nothing queued
};

class SlowWatch final : public FolderWatch {
 public:
  SlowWatch(std::unique_ptr<FolderWatch> inner, std::shared_ptr<SlowWatchState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  Status watch_recursive(const fs::path& root) override {
    Status st = inner_->watch_recursive(root);
    ++state_->roots;
    return st;
  }
  WatchEvent wait(std::chrono::milliseconds timeout) override {
    WatchEvent ev = inner_->wait(timeout);
    if (ev.kind == WatchEvent::Kind::kChange) std::this_thread::sleep_for(state_->delay);
    if (ev.kind == WatchEvent::Kind::kTimeout) ++state_->quiet;
    return ev;
  }
  void wake() override { inner_->wake(); }
  size_t watched_folders() const override { return inner_->watched_folders(); }

 private:
  std::unique_ptr<FolderWatch> inner_;
  std::shared_ptr<SlowWatchState> state_;
};

// The watcher of device i, on the system's watch slowed by `delay`.
std::jthread slow_watcher(const std::shared_ptr<Engine>& engine, const std::shared_ptr<SlowWatchState>& state) {
  FolderWatchFactory factory = [state]() -> Result<std::unique_ptr<FolderWatch>> {
    auto inner = create_folder_watch();
    if (!inner.ok()) return std::move(inner).error();
    return std::unique_ptr<FolderWatch>(std::make_unique<SlowWatch>(std::move(*inner), state));
  };
  std::jthread watcher([engine, factory](std::stop_token stop) {
    watcher_loop(engine, stop, factory, WatchTimings{50ms, 50ms, 50ms});
  });
  EXPECT_TRUE(eventually([&] { return state->roots.load() > 0; }));
  return watcher;
}

// Until the watcher has handled everything queued now: two of its waits
// found nothing after this moment.
void until_quiet(const SlowWatchState& state) {
  const int seen = state.quiet.load();
  EXPECT_TRUE(eventually([&] { return state.quiet.load() >= seen + 2; }));
}

// A computer that only receives files never claims their folder, however
// late its watcher reads the events of what its round wrote: the sender's
// own folder stays writable. A change made here after the round still
// counts as an edit here.
TEST_F(EditLocks, FilesARoundBroughtAreNoEditHereHoweverLateTheirEventsAreRead) {
  const fs::path nas = dev_[0]->tmp.path() / "nas" / id_;
  engine(1).spaces.update([&](ActiveSpace& s) {
    s.remote = nas.string();
    s.nas_path = nas.string();
  });
  ASSERT_TRUE(sync_once(engine(0)).ok()) << status_snapshot(engine(0)).detail.value_or("");
  ASSERT_TRUE(sync_once(engine(1)).ok()) << status_snapshot(engine(1)).detail.value_or("");

  auto state = std::make_shared<SlowWatchState>();
  state->delay = 2s;
  std::jthread watcher = slow_watcher(dev_[1]->engine, state);

  // A burst of files on the sender, some in folders of their own.
  for (int i = 0; i < 20; ++i)
    write_text(local(0) / "proj" / ("lote/sub" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".txt"),
               std::string(100 + i, 'x'));
  ASSERT_TRUE(sync_once(engine(0)).ok()) << status_snapshot(engine(0)).detail.value_or("");
  ASSERT_TRUE(sync_once(engine(1)).ok()) << status_snapshot(engine(1)).detail.value_or("");
  ASSERT_TRUE(fs::exists(local(1) / "proj/lote/sub4/f19.txt"));
  until_quiet(*state);

  EXPECT_TRUE(engine(1).edits.empty());
  EXPECT_TRUE(status_snapshot(engine(1)).held.empty());
  lock_tick(engine(1));
  lock_tick(engine(0));
  EXPECT_TRUE(locks_at(*engine(0).lock).empty());
  EXPECT_TRUE(writable(local(0) / "proj"));
  EXPECT_TRUE(writable(local(0) / "proj/lote/sub4/f19.txt"));
  EXPECT_TRUE(engine(0).read_only.empty());

  // An edit made here afterwards is this device's.
  write_text(local(1) / "proj/minha.txt", "m");
  EXPECT_TRUE(eventually([&] { return engine(1).edits.contains(key("proj")); }));
  remove_deny(engine(0), local(0) / "proj");
}

// The modes this device changes when another device's lock comes and goes
// are no edit here: the folder stays read-only while the lock is held, and
// this device claims nothing.
TEST_F(EditLocks, MakingAFolderReadOnlyAndWritableAgainIsNoEditHere) {
  auto state = std::make_shared<SlowWatchState>();
  std::jthread watcher = slow_watcher(dev_[1]->engine, state);
  fs::create_directories(local(1) / "proj/fundo");
  write_text(local(1) / "proj/fundo/b.txt", "b");
  until_quiet(*state);
  engine(1).edits.take_all();  // the files written above

  ASSERT_TRUE(engine(0).lock->claim(key("proj")).ok());
  lock_tick(engine(1));
  ASSERT_FALSE(writable(local(1) / "proj/fundo/b.txt"));
  until_quiet(*state);
  EXPECT_TRUE(engine(1).edits.empty());
  lock_tick(engine(1));
  EXPECT_FALSE(writable(local(1) / "proj"));

  ASSERT_TRUE(engine(0).lock->release(key("proj")).ok());
  lock_tick(engine(1));
  ASSERT_TRUE(writable(local(1) / "proj/fundo/b.txt"));
  until_quiet(*state);
  EXPECT_TRUE(engine(1).edits.empty());
  lock_tick(engine(1));
  EXPECT_TRUE(locks_at(*engine(1).lock).empty());
}

// An edit-lock step under way changes modes with the read-only set's tool
// lock held. The start-up reset's lifting and a run's lifting of its
// entries wait for it, instead of changing the same folders' modes at the
// same time.
TEST_F(EditLocks, LiftingWaitsForAStepThatChangesModes) {
  std::string rclone;
  struct Case {
    const char* name;
    std::function<void()> prepare;  // records local(1)/proj as read-only
    std::function<void()> lift;     // lifts it
  };
  const std::vector<Case> cases = {
      {"the start-up reset",
       [&] {
         save_readonly_set(engine(1).store, {{key("proj"), local(1) / "proj"}});
       },
       [&] { reset_read_only(engine(1)); }},
      {"a run of the space",
       [&] {
         MutexLock tools(engine(1).read_only.tool_mutex());
         engine(1).read_only.add(key("proj"), local(1) / "proj");
       },
       [&] {
         auto space = engine(1).spaces.find(id_);
         ASSERT_TRUE(space.has_value());
         auto run = run_space(engine(1), rclone, *space, false);
         EXPECT_TRUE(run.ok()) << run.error().text();
         EXPECT_TRUE(fs::exists(local(1) / "proj/novo.txt"));  // brought while lifted
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev_[1] = start(1);
    auto found = rclone_path(engine(1));
    ASSERT_TRUE(found.ok());
    rclone = *found;
    write_text(dev_[1]->tmp.path() / "nas" / id_ / "proj/novo.txt", "n");
    ASSERT_TRUE(deny_write(engine(1), local(1) / "proj").ok());
    c.prepare();
    std::thread lifting;
    {
      MutexLock step(engine(1).read_only.tool_mutex());
      lifting = std::thread(c.lift);
      // Lifted at once, or rclone started: neither while the step goes on.
      eventually([&] { return writable(local(1) / "proj") || engine(1).progress.find(id_).has_value(); }, 3s);
      EXPECT_FALSE(writable(local(1) / "proj")) << "lifted while a step changed modes";
    }
    lifting.join();
    {
      MutexLock tools(engine(1).read_only.tool_mutex());
      for (const auto& k : engine(1).read_only.keys()) engine(1).read_only.erase(k);
    }
    remove_deny(engine(1), local(1) / "proj");
  }
}

// The tick's first step made a folder read-only before the start-up reset
// came to lift what the last run left: the folder is current, and stays
// read-only (and recorded) while the other device holds its lock.
TEST_F(EditLocks, AStartUpResetAfterTheFirstStepKeepsWhatTheStepApplied) {
  ASSERT_TRUE(engine(0).lock->claim(key("proj")).ok());
  lock_tick(engine(1));
  ASSERT_FALSE(writable(local(1) / "proj"));
  reset_read_only(engine(1));
  EXPECT_FALSE(writable(local(1) / "proj"));
  EXPECT_FALSE(writable(local(1) / "proj/a.txt"));
  EXPECT_EQ(status_snapshot(engine(1)).readonly, std::vector<std::string>{key("proj")});
  EXPECT_EQ(load_readonly_set(engine(1).store).size(), 1u);
  remove_deny(engine(1), local(1) / "proj");
}

}  // namespace
}  // namespace tovara
