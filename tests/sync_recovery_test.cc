// Ways a space used to stop for good, end to end with two computers, the
// real control service, real rclone and the real program: a baseline made
// while the folder was empty, listings that cannot be read, a space whose
// every file changed, a conflict seen from the other computer, a
// confirmation pressed during a round, a re-baseline against a clock that
// runs ahead, and a full disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sync/round.h"
#include "sync_devices.h"
#include "sync_scenarios.h"

namespace tovara::e2e {
namespace {

using ::testing::HasSubstr;

fs::path workdir_of(const MainRoad& road, const Device& d) { return d.app / "tovara/workdirs" / road.space_id(); }

// The listing file of one side in a device's working folder.
fs::path listing_of(const MainRoad& road, const Device& d, const std::string& side) {
  for (const auto& f : files_below(workdir_of(road, d)))
    if (f.ends_with("." + side + ".lst")) return workdir_of(road, d) / f;
  ADD_FAILURE() << "no " << side << " listing";
  return {};
}

void lose_listings(const MainRoad& road, const Device& d) {
  for (const auto& f : files_below(workdir_of(road, d)))
    if (f.find(".lst") != std::string::npos) fs::remove(workdir_of(road, d) / f);
}

std::optional<Preview> pending_of(Engine& engine) {
  SyncStatus st = status_snapshot(engine);
  if (st.spaces.size() != 1) return std::nullopt;
  return st.spaces[0].pending;
}

TEST(Recovery, FolderEmptyAtActivationSyncsOnceFilled) {
  MainRoad road(/*encrypted=*/false);
  empty_folder_then_files(road);
  EXPECT_EQ(files_below(road.nas_folder()).size(), 4u);
}

TEST(Recovery, FolderEmptyAtActivationSyncsOnceFilledEncrypted) {
  MainRoad road(/*encrypted=*/true);
  empty_folder_then_files(road);
}

// Listings that cannot be read are lost listings: the space is held as a
// first baseline is, the confirmation re-baselines it, and it goes on. The
// damages follow one another on one road: each starts from both computers
// in step, as the one before left them.
TEST(Recovery, UnreadableListingsWaitForConfirmationThenSyncAgain) {
  const std::pair<const char*, std::string> damages[] = {
      {"empty", ""}, {"zeros", std::string(512, '\0')}, {"garbage", "\x8f\x01 lixo \xff\n\x7f\x02\n"}};
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "doc.txt", "doc");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  std::vector<std::string> both = {"doc.txt"};

  for (const auto& [what, bytes] : damages) {
    SCOPED_TRACE(what);
    const std::string novo = std::string("novo-") + what + ".txt";
    const std::string depois = std::string("depois-") + what + ".txt";
    write_text(listing_of(road, a, "path1"), bytes);
    write_text(a.local / novo, "novo");
    road.become(a);
    auto engine = Engine::create();
    ASSERT_TRUE(sync_once(*engine).ok());
    std::optional<Preview> held = pending_of(*engine);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->first);
    EXPECT_EQ(held->deletes, 0u);
    EXPECT_FALSE(fs::exists(road.nas_folder() / novo));

    Status confirmed = sync_space(*engine, road.space_id());
    ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
    EXPECT_FALSE(pending_of(*engine).has_value());
    EXPECT_EQ(read_text(road.nas_folder() / novo), "novo");

    // Nothing is asked again: later changes flow as before.
    write_text(a.local / depois, "depois");
    ASSERT_TRUE(sync_once(*engine).ok());
    EXPECT_FALSE(pending_of(*engine).has_value());
    expect_ok(road.sync_once(b), "B");
    EXPECT_EQ(files_below(a.local), files_below(b.local));
    EXPECT_EQ(read_text(b.local / depois), "depois");
    both.insert(both.end(), {depois, novo});
    std::sort(both.begin(), both.end());
    EXPECT_EQ(files_below(a.local), both);
  }
}

// bisync refuses a run in which every file changed. A space of one file
// goes on; a space of many waits for confirmation with its preview.
TEST(Recovery, SpaceWhoseEveryFileChangedGoesOn) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "unico.txt", "versão 1");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  write_text(a.local / "unico.txt", "versão 2 de A");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(road.nas_folder() / "unico.txt"), "versão 2 de A");
  EXPECT_EQ(read_text(b.local / "unico.txt"), "versão 2 de A");
  write_text(b.local / "unico.txt", "versão 3 de B");
  expect_ok(road.sync_once(b), "B");
  expect_ok(road.sync_once(a), "A");
  EXPECT_EQ(read_text(a.local / "unico.txt"), "versão 3 de B");
}

TEST(Recovery, SpaceOfManyFilesAllChangedWaitsForConfirmation) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  constexpr int kFiles = 12;
  auto name = [](int i) { return "f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) write_text(a.local / name(i), "antes");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");

  for (int i = 0; i < kFiles; ++i) write_text(a.local / name(i), "depois " + std::to_string(i));
  road.become(a);
  auto engine_a = Engine::create();
  ASSERT_TRUE(sync_once(*engine_a).ok());
  std::optional<Preview> held = pending_of(*engine_a);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->to_remote, static_cast<uint32_t>(kFiles));
  EXPECT_EQ(held->deletes, 0u);
  EXPECT_FALSE(held->first);
  EXPECT_EQ(read_text(road.nas_folder() / name(0)), "antes");
  Status confirmed = sync_space(*engine_a, road.space_id());
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
  EXPECT_EQ(read_text(road.nas_folder() / name(kFiles - 1)), "depois " + std::to_string(kFiles - 1));

  // The other computer sees every file changed too, and asks the same way.
  road.become(b);
  auto engine_b = Engine::create();
  ASSERT_TRUE(sync_once(*engine_b).ok());
  ASSERT_TRUE(pending_of(*engine_b).has_value());
  ASSERT_TRUE(sync_space(*engine_b, road.space_id()).ok());
  EXPECT_EQ(read_text(b.local / name(3)), "depois 3");
}

class ConflictTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConflictTest, ConflictOnOneComputerHoldsNobody) {
  MainRoad road(/*encrypted=*/false);
  conflict_holds_nobody(road, /*alone=*/GetParam());
  EXPECT_EQ(files_below(road.nas_folder()), files_below(road.device(0).local));
}

INSTANTIATE_TEST_SUITE_P(Recovery, ConflictTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnlyFile" : "AmongOthers"; });

// "Confirmar e sincronizar" pressed while a round runs: the confirmed run
// waits for that round and then runs.
TEST(Recovery, ConfirmationDuringARoundIsNotLost) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  for (const char* f : {"um.txt", "dois.txt", "tres.txt"}) write_text(a.local / f, f);
  expect_ok(road.sync_once(a), "A");
  road.become(a);
  auto engine = Engine::create();

  // A round under way (the flag a running round holds), then the
  // confirmation: it runs once the round ends.
  fs::remove(a.local / "um.txt");
  ASSERT_TRUE(sync_once(*engine).ok());
  ASSERT_TRUE(pending_of(*engine).has_value());
  engine->running.store(true);
  Status confirmed = Error("não terminou");
  std::atomic<bool> returned{false};
  std::thread confirm([&] {
    confirmed = sync_space(*engine, road.space_id());
    returned.store(true);
  });
  // Until it waits for the round (or, wrongly, returns without running).
  while (engine->round_end.waiting() == 0 && !returned.load()) std::this_thread::yield();
  engine->running.store(false);
  engine->round_end.notify();
  confirm.join();
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
  EXPECT_FALSE(fs::exists(road.nas_folder() / "um.txt"));
  EXPECT_FALSE(pending_of(*engine).has_value());

  // "Sincronizar agora" and the confirmation back to back.
  fs::remove(a.local / "dois.txt");
  ASSERT_TRUE(sync_once(*engine).ok());
  ASSERT_TRUE(pending_of(*engine).has_value());
  Status round = Error("não terminou");
  std::thread sync_now([&] { round = sync_once(*engine); });
  confirmed = sync_space(*engine, road.space_id());
  sync_now.join();
  ASSERT_TRUE(round.ok()) << round.error().text();
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
  EXPECT_FALSE(fs::exists(road.nas_folder() / "dois.txt"));
  EXPECT_EQ(files_below(road.nas_folder()), (std::vector<std::string>{"tres.txt"}));
}

// A computer whose clock runs two hours ahead re-baselines (its listings
// lost) with its own copy of a file the other computer edited since: the
// copy with the later time keeps the name, and the other edit is kept
// beside it, on both computers, as a conflict. Both cases on one road, each
// with a file of its own: the other one's file is there, the same on both
// computers, and the re-baseline leaves it be.
TEST(Recovery, ReBaselineAgainstAClockAheadLosesNoEdit) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  auto doc_of = [](bool edited_here) { return edited_here ? "doc-editado.txt" : "doc-antigo.txt"; };
  write_text(a.local / "fica.txt", "fica");
  for (bool edited_here : {false, true}) write_text(a.local / doc_of(edited_here), "base");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  std::vector<std::string> both = {"doc-antigo.txt", "doc-editado.txt", "fica.txt"};

  for (bool edited_here : {false, true}) {
    SCOPED_TRACE(edited_here ? "edited on A too" : "A's stale copy");
    const std::string doc = doc_of(edited_here);
    write_text(b.local / doc, "edição de B");
    expect_ok(road.sync_once(b), "B");
    const std::string mine = edited_here ? "edição de A" : "base";
    if (edited_here) write_text(a.local / doc, mine);
    fs::last_write_time(a.local / doc, fs::file_time_type::clock::now() + std::chrono::hours(2));
    lose_listings(road, a);

    auto out = road.sync_once(a);
    expect_ok(out, "A");
    EXPECT_EQ(conflicts_of(out), 1u) << out.out;
    expect_ok(road.sync_once(b), "B");
    both.push_back(doc + ".conflict1");
    std::sort(both.begin(), both.end());
    for (const Device* d : {&a, &b}) {
      EXPECT_EQ(files_below(d->local), both) << d->name;
      EXPECT_EQ(read_text(d->local / doc), mine) << d->name;
      EXPECT_EQ(read_text(d->local / (doc + ".conflict1")), "edição de B") << d->name;
    }
  }
}

// A small file system of its own mounted on a folder for the test's length
// (root only: elsewhere the test is skipped).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    if (::geteuid() != 0) return;
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool grow() { return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, "size=32m") == 0; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(Recovery, FullDiskSaysSoAndTheNextRoundGoesOn) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  SmallDisk disk(a.local);
  if (!disk.mounted()) GTEST_SKIP() << "a file system of its own needs root here";
  write_text(a.local / "pequeno.txt", "pequeno");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");

  write_text(b.local / "grande.bin", std::string(3 << 20, 'g'));
  expect_ok(road.sync_once(b), "B");
  road.become(a);
  auto engine = Engine::create();
  Status full = sync_once(*engine);
  ASSERT_FALSE(full.ok());
  EXPECT_THAT(full.error().text(), HasSubstr("Trabalho: sem espaço em disco: " + a.local.string()));
  SyncStatus st = status_snapshot(*engine);
  EXPECT_EQ(st.state, "erro");
  EXPECT_FALSE(pending_of(*engine).has_value());
  // Still full: the same error, still nothing to confirm.
  EXPECT_FALSE(sync_once(*engine).ok());
  EXPECT_FALSE(pending_of(*engine).has_value());

  ASSERT_TRUE(disk.grow()) << std::strerror(errno);
  Status freed = sync_once(*engine);
  ASSERT_TRUE(freed.ok()) << freed.error().text();
  EXPECT_FALSE(pending_of(*engine).has_value());
  EXPECT_EQ(fs::file_size(a.local / "grande.bin"), 3u << 20);
  write_text(a.local / "depois.txt", "depois");
  ASSERT_TRUE(sync_once(*engine).ok());
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(files_below(a.local), files_below(b.local));
}

}  // namespace
}  // namespace tovara::e2e
