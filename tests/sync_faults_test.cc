// The engine under faults, end to end: two computers, the real control
// service, real rclone and the real `tovara --sync-once`, with the things
// that go wrong on real machines — a device joining with older copies, lost
// listings, a run killed half-way, two runs at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "sync_devices.h"
#include "sync_scenarios.h"

namespace tovara::e2e {
namespace {

// A day older than now: a copy that clearly lost the race.
void make_older(const fs::path& p) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24));
}

fs::path workdir_of(const MainRoad& road, const Device& d) { return d.app / "tovara/workdirs" / road.space_id(); }

class NewerCopyTest : public ::testing::TestWithParam<bool> {};

TEST_P(NewerCopyTest, ReBaselinesNeverReplaceANewerCopy) {
  MainRoad road(/*encrypted=*/GetParam());
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  constexpr int kFiles = 10;
  auto name = [](int i) { return "doc" + std::to_string(i) + ".txt"; };

  // B already holds older copies of the files when it first runs the space.
  write_text(a.local / "fica.txt", "fica");  // bisync refuses a run in which every file changed
  for (int i = 0; i < kFiles; ++i) {
    write_text(b.local / name(i), "cópia antiga de B " + std::to_string(i));
    make_older(b.local / name(i));
    write_text(a.local / name(i), "editado em A " + std::to_string(i));
  }
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  expect_ok(road.sync_once(a), "A");
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(read_text(a.local / name(i)), "editado em A " + std::to_string(i));
    EXPECT_EQ(read_text(b.local / name(i)), "editado em A " + std::to_string(i));
  }

  // B edits; A then loses its listings and re-baselines with its older copies.
  for (int i = 0; i < kFiles; ++i) write_text(b.local / name(i), "editado em B " + std::to_string(i));
  expect_ok(road.sync_once(b), "B");
  for (int i = 0; i < kFiles; ++i) make_older(a.local / name(i));
  for (const auto& f : files_below(workdir_of(road, a)))
    if (f.find(".lst") != std::string::npos) fs::remove(workdir_of(road, a) / f);
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(read_text(a.local / name(i)), "editado em B " + std::to_string(i));
    EXPECT_EQ(read_text(b.local / name(i)), "editado em B " + std::to_string(i));
  }
  EXPECT_EQ(files_below(a.local), files_below(b.local));
}

INSTANTIATE_TEST_SUITE_P(NasSpace, NewerCopyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Every file whose name has the form of rclone's leftovers of a transfer.
std::vector<std::string> partial_files(const std::vector<fs::path>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots)
    for (const auto& f : files_below(root))
      if (f.ends_with(".partial")) out.push_back((root / f).string());
  return out;
}

// Waits, with a deadline, until the folder holds a transfer's leftover.
bool wait_for_partial(const fs::path& folder) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (!partial_files({folder}).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Faults, RunKilledMidTransferLeavesNothingBehind) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "leve.txt", "leve");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");

  // A's upload of a large file, slowed down by rclone's own bandwidth
  // limit, is killed with its program while the file is half-way.
  write_text(a.local / "grande.bin", std::string(6 << 20, 'g'));
  ProcessSpec cmd = road.program_of(a, {"--sync-once"});
  cmd.env.push_back({"RCLONE_BWLIMIT", "1M"});
  auto killed = spawn_process(cmd);
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  ASSERT_TRUE(wait_for_partial(road.nas_folder()));
  ::kill(killed->pid(), SIGKILL);
  (void)killed->collect();

  // The leftover is nobody's file: B does not take it, A's next run finishes
  // the transfer, and B then gets the real file.
  expect_ok(road.sync_once(b), "B");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(fs::file_size(b.local / "grande.bin"), 6u << 20);
  EXPECT_THAT(partial_files({a.local, b.local, road.nas_folder()}), ::testing::IsEmpty());

  // Nothing is held: changes go on flowing both ways.
  write_text(b.local / "leve.txt", "mudado em B");
  write_text(a.local / "depois.txt", "depois");
  expect_ok(road.sync_once(b), "B");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(a.local / "leve.txt"), "mudado em B");
  EXPECT_EQ(read_text(b.local / "depois.txt"), "depois");
  EXPECT_EQ(files_below(a.local), files_below(b.local));
}

TEST(Faults, ConflictsCountConflictingFilesOnly) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  share_plano(road, sync_once_rounds(road));

  // New files on both sides, none in common, one named for the word.
  write_text(a.local / "my conflict notes.txt", "notas");
  write_text(a.local / "so-em-a.txt", "a");
  write_text(b.local / "so-em-b.txt", "b");
  for (int i = 0; i < 2; ++i)
    for (const Device* d : {&a, &b}) {
      auto out = road.sync_once(*d);
      expect_ok(out, d->name);
      EXPECT_EQ(conflicts_of(out), 0u) << d->name << "\n" << out.out;
    }

  // The same file changed on both sides is one conflict.
  auto edited = edit_plano_on_both(road, sync_once_rounds(road));
  EXPECT_EQ(conflicts_of(edited.at_a), 0u) << edited.at_a.out;
  EXPECT_EQ(conflicts_of(edited.at_b), 1u) << edited.at_b.out;
}

unsigned changes_of(const ProcessOutput& out) {
  auto at = out.out.find("mudancas=");
  return at == std::string::npos ? ~0u : static_cast<unsigned>(std::stoul(out.out.substr(at + 9)));
}

// Two one-shot runs of one device at once (started together, and the second
// while the first is half-way through a slow transfer): one runs, the other
// returns at once, and nothing is lost or held. Both cases on one road, one
// after the other.
TEST(Faults, TwoRunsOfOneDeviceNeverOverlap) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "leve.txt", "leve");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");

  for (bool mid_transfer : {false, true}) {
    SCOPED_TRACE(mid_transfer ? "the second one while the first transfers" : "started together");
    const std::string big = mid_transfer ? "grande-depois" : "grande-junto";
    for (int i = 0; i < 3; ++i) write_text(a.local / (big + std::to_string(i) + ".bin"), std::string(2 << 20, 'g'));
    ProcessSpec cmd = road.program_of(a, {"--sync-once"});
    cmd.env.push_back({"RCLONE_BWLIMIT", "2M"});
    auto first = spawn_process(cmd);
    ASSERT_TRUE(first.ok()) << first.error().text();
    // The second one starts once the first one's transfer is under way.
    if (mid_transfer) {
      ASSERT_TRUE(wait_for_partial(road.nas_folder()));
    }
    auto second = spawn_process(cmd);
    ASSERT_TRUE(second.ok()) << second.error().text();
    auto out1 = first->collect();
    auto out2 = second->collect();
    ASSERT_TRUE(out1.ok() && out2.ok());
    expect_ok(*out1, "A (1)");
    expect_ok(*out2, "A (2)");
    // One of them did the work, the other found the round taken.
    EXPECT_EQ(changes_of(*out1) == 0, changes_of(*out2) != 0) << out1->out << "\n" << out2->out;

    expect_ok(road.sync_once(b), "B");
    EXPECT_THAT(partial_files({a.local, b.local, road.nas_folder()}), ::testing::IsEmpty());
    EXPECT_EQ(files_below(a.local), files_below(b.local));
    EXPECT_EQ(fs::file_size(b.local / (big + "2.bin")), 2u << 20);
    // Nothing held on either device.
    write_text(b.local / "leve.txt", "de B, " + big);
    expect_ok(road.sync_once(b), "B");
    expect_ok(road.sync_once(a), "A");
    EXPECT_EQ(read_text(a.local / "leve.txt"), "de B, " + big);
  }
}

// A round whose refresh cannot reach the service is no OK: the one-shot mode
// says why on standard error and ends with status 1.
TEST(Faults, SyncOnceWithoutTheServiceFails) {
  MainRoad road(/*encrypted=*/false, 1);
  const Device& a = road.device(0);
  write_text(a.local / "x.txt", "x");
  expect_ok(road.sync_once(a), "A");

  ProcessSpec cmd = road.program_of(a, {"--sync-once"});
  cmd.env.push_back({"TOVARA_WORKER", "http://127.0.0.1:9"});  // nothing listens there
  auto out = run_process(cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status.code, 1) << out->out << out->err;
  EXPECT_THAT(out->err, ::testing::StartsWith("FALHA: refresh_spaces: listar espaços: rede GET /spaces: "));
  EXPECT_EQ(out->out.find("OK:"), std::string::npos) << out->out;
}

}  // namespace
}  // namespace tovara::e2e
