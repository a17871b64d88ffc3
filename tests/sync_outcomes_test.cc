// What a round ends in, end to end with two computers, the real control
// service and real rclone: deletions confirmed once go through whatever
// their share, a remote emptied behind the program is sent back on
// confirmation, one file that cannot sync fails alone and is named, and a
// round says when the service removed the space or refuses the device.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rclone/rclone_tool.h"
#include "support/http.h"
#include "sync/bisync_run.h"
#include "sync/operations.h"
#include "sync/round.h"
#include "sync_devices.h"

namespace tovara::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Storage {
  Backend backend;
  bool encrypted;
};

std::string storage_name(const Storage& s) {
  if (s.backend == Backend::r2) return "R2";
  return s.encrypted ? "EncryptedNas" : "Nas";
}
void PrintTo(const Storage& s, std::ostream* os) { *os << storage_name(s); }

class OutcomeTest : public ::testing::TestWithParam<Storage> {};
class NasOutageTest : public ::testing::TestWithParam<Storage> {};
// A storage, and how many of the space's 10 files are deleted.
class DeletionTest : public ::testing::TestWithParam<std::tuple<Storage, int>> {};

std::string name_of(const ::testing::TestParamInfo<Storage>& info) { return storage_name(info.param); }

void fill(Computer& a, Computer& b, int n) {
  for (int i = 0; i < n; ++i) write_text(a.device().local / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  a.round();
  b.round();
  ASSERT_EQ(files_below(b.device().local).size(), static_cast<size_t>(n));
}

// Deletions of most or all of a space's files: one confirmation on each
// computer, each previewing exactly those deletions; later files need none.
TEST_P(DeletionTest, DeletionsOfMostOrAllFilesGoThroughWithOneConfirmationEach) {
  const auto [storage, deleted] = GetParam();
  MainRoad road(storage.backend, storage.encrypted);
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  fill(a, b, 10);
  for (int i = 0; i < deleted; ++i) fs::remove(a.device().local / ("f" + std::to_string(i) + ".txt"));

  a.round();
  ASSERT_TRUE(a.hold());
  EXPECT_EQ(a.hold()->preview.deletes, static_cast<uint32_t>(deleted));
  EXPECT_EQ(a.hold()->kind, deleted == 10 ? HoldKind::kLocalEmptied : HoldKind::kDeletions);
  EXPECT_EQ(files_below(b.device().local).size(), 10u);
  a.confirm();

  b.round();
  ASSERT_TRUE(b.hold());
  EXPECT_EQ(b.hold()->preview.deletes, static_cast<uint32_t>(deleted));
  EXPECT_EQ(files_below(b.device().local).size(), 10u);
  b.confirm();
  EXPECT_EQ(files_below(a.device().local), files_below(b.device().local));
  for (int i = 0; i < deleted; ++i)
    EXPECT_FALSE(fs::exists(b.device().local / ("f" + std::to_string(i) + ".txt"))) << i;

  write_text(a.device().local / "depois.txt", "depois");
  a.round();
  SyncStatus st = b.round();
  EXPECT_FALSE(a.hold());
  EXPECT_FALSE(b.hold());
  EXPECT_EQ(st.state, "ocioso") << st.detail.value_or("");
  EXPECT_EQ(read_text(b.device().local / "depois.txt"), "depois");
}

// The remote emptied behind the program (the NAS folder deleted and made
// again, the bucket's objects deleted by someone else): each computer waits
// for a new baseline that sends its files back, and nothing local goes.
TEST_P(OutcomeTest, ARemoteEmptiedBehindTheProgramIsSentBackOnConfirmation) {
  MainRoad road(GetParam().backend, GetParam().encrypted);
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  fill(a, b, 4);
  if (GetParam().backend == Backend::nas) {
    fs::remove_all(road.nas_folder());
    fs::create_directories(road.nas_folder());
  } else {
    auto out =
        run_rclone("rclone", {"delete", a.remote(), "--config", (a.device().app / "tovara/rclone.gen.conf").string()});
    ASSERT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error().text());
  }
  for (Computer* c : {&a, &b}) {
    c->round();
    ASSERT_TRUE(c->hold()) << c->device().name;
    EXPECT_EQ(c->hold()->kind, HoldKind::kRebaseline);
    EXPECT_TRUE(c->hold()->preview.first);
    EXPECT_EQ(c->hold()->preview.to_remote, 4u) << c->device().name;
    EXPECT_EQ(c->hold()->preview.deletes, 0u);
  }
  a.confirm();
  b.confirm();
  for (Computer* c : {&a, &b}) EXPECT_EQ(files_below(c->device().local).size(), 4u) << c->device().name;
  write_text(b.device().local / "novo.txt", "n");
  EXPECT_EQ(b.round().state, "ocioso");
  EXPECT_EQ(a.round().state, "ocioso");
  EXPECT_EQ(read_text(a.device().local / "novo.txt"), "n");
}

// The NAS out of reach (the share gone from under its mount point): the
// round fails naming it and asks nothing (no new baseline, which would
// bring back what was deleted meanwhile); once it is back, the listings are
// still the baseline, so a deletion made meanwhile waits for its
// confirmation and goes through.
TEST_P(NasOutageTest, ANasOutOfReachFailsItsRoundsAndTheBaselineOutlivesIt) {
  MainRoad road(Backend::nas, GetParam().encrypted);
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  fill(a, b, 3);
  const fs::path share = road.nas_root();
  const fs::path away = share.string() + ".fora";
  fs::rename(share, away);
  write_text(share, "");  // not a folder: nothing can be read or made there
  fs::remove(a.device().local / "f2.txt");
  for (int round = 0; round < 2; ++round) {
    auto out = road.sync_once(a.device());
    EXPECT_EQ(out.status.code, 1);
    EXPECT_THAT(out.err, HasSubstr("Trabalho: destino inacessível: " + road.nas_folder().string()));
  }
  EXPECT_FALSE(sync_once(a.engine()).ok());  // the program's own round, as the window runs it
  EXPECT_FALSE(a.hold()) << "asked about an unreachable NAS";

  fs::remove(share);
  fs::rename(away, share);
  a.round();
  ASSERT_TRUE(a.hold());
  EXPECT_EQ(a.hold()->kind, HoldKind::kDeletions);
  EXPECT_EQ(a.hold()->preview.deletes, 1u);
  a.confirm();
  b.round();
  b.confirm();
  EXPECT_FALSE(fs::exists(b.device().local / "f2.txt"));
  EXPECT_FALSE(fs::exists(a.device().local / "f2.txt"));
  EXPECT_EQ(files_below(a.device().local), files_below(b.device().local));
}

// The space's folder gone from this computer (a disk unplugged): the
// refresh makes it again, empty, and the round holds the space saying the
// folder was missing, not that its files were deleted; nothing goes
// anywhere meanwhile.
TEST(Outcomes, AMissingLocalFolderIsHeldAsMissingAndNothingIsDeleted) {
  MainRoad road(Backend::nas, false);
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  fill(a, b, 3);
  fs::remove_all(a.device().local);
  a.round();
  ASSERT_TRUE(a.hold());
  EXPECT_EQ(a.hold()->kind, HoldKind::kLocalEmptied);
  EXPECT_EQ(a.hold()->preview.cause.value_or(""), kCauseLocalMissing);
  EXPECT_EQ(a.hold()->preview.deletes, 3u);
  b.round();
  EXPECT_EQ(files_below(road.nas_folder()).size(), 3u);
  EXPECT_EQ(files_below(b.device().local).size(), 3u);

  // The disk plugged in again, the files back: confirmed, nothing goes.
  for (int i = 0; i < 3; ++i) write_text(a.device().local / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  a.confirm();
  EXPECT_EQ(files_below(b.device().local).size(), 3u);
  // Emptied by its person afterwards: that is deletions here, no missing
  // folder, and the marker the confirmation left is no deletion of theirs.
  for (const auto& f : files_below(a.device().local)) fs::remove(a.device().local / f);
  a.round();
  ASSERT_TRUE(a.hold());
  EXPECT_EQ(a.hold()->preview.cause.value_or(""), kCauseLocalEmptied);
  EXPECT_EQ(a.hold()->preview.deletes, 3u);
  b.round();
  EXPECT_EQ(files_below(b.device().local).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Storages, NasOutageTest,
                         ::testing::Values(Storage{Backend::nas, false}, Storage{Backend::nas, true}), name_of);

INSTANTIATE_TEST_SUITE_P(Storages, OutcomeTest,
                         ::testing::Values(Storage{Backend::nas, false}, Storage{Backend::nas, true},
                                           Storage{Backend::r2, true}),
                         name_of);
// A plain and an encrypted remote: what bisync does with deletions does not
// depend on the encryption.
INSTANTIATE_TEST_SUITE_P(Storages, DeletionTest,
                         ::testing::Combine(::testing::Values(Storage{Backend::nas, false}, Storage{Backend::r2, true}),
                                            ::testing::Values(6, 10)),
                         [](const auto& info) {
                           return storage_name(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "Of10";
                         });

// A name too long for the encrypted NAS: `--sync-once` fails naming the
// space, the file and why, the other files go on both ways, and a deletion
// confirmed elsewhere is not undone by the rounds that keep naming it.
TEST(Outcomes, OneFileThatCannotSyncFailsAloneAndIsNamed) {
  MainRoad road(/*encrypted=*/true);
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  for (const char* f : {"a.txt", "b.txt"}) write_text(a.device().local / f, f);
  expect_ok(road.sync_once(a.device()), "A");
  expect_ok(road.sync_once(b.device()), "B");

  const std::string longname = std::string(200, 'n') + ".txt";
  write_text(a.device().local / longname, "longo");
  write_text(a.device().local / "c.txt", "c");
  auto out = road.sync_once(a.device());
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, HasSubstr("FALHA: rodada com erros: Trabalho: " + longname + ": nome longo demais"));
  expect_ok(road.sync_once(b.device()), "B");
  EXPECT_EQ(read_text(b.device().local / "c.txt"), "c");

  // B deletes a file and confirms; A confirms it too, and it stays deleted.
  fs::remove(b.device().local / "b.txt");
  b.round();
  b.confirm();
  EXPECT_TRUE(sync_once(a.engine()).ok());  // the hold is what the space shows meanwhile
  ASSERT_TRUE(a.hold());
  EXPECT_EQ(a.hold()->preview.deletes, 1u);
  EXPECT_FALSE(sync_space(a.engine(), a.engine().spaces.list()[0].id).ok());
  for (int round = 0; round < 2; ++round) {
    out = road.sync_once(a.device());
    EXPECT_EQ(out.status.code, 1);
    EXPECT_THAT(out.err, HasSubstr(longname));
    EXPECT_FALSE(fs::exists(a.device().local / "b.txt"));
  }
  EXPECT_FALSE(fs::exists(b.device().local / "b.txt"));
  SyncStatus st = status_snapshot(a.engine());
  ASSERT_EQ(st.spaces.size(), 1u);
  EXPECT_THAT(st.spaces[0].last_error.value_or(""), HasSubstr(longname + ": nome longo demais para o destino"));
}

// A space deleted at the service while this computer has it on: the round
// says so every time and touches nothing here, until it is forgotten here.
TEST(Outcomes, ASpaceRemovedAtTheServiceIsSaidAndForgottenOnRequest) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "fica.txt", "fica");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");

  auto del = test::http_post_json(road.service().base_url() + "/spaces/delete",
                                  "{\"space_id\":" + test::json_quote(road.space_id()) + "}", a.token);
  ASSERT_EQ(del.status, 200) << del.body;
  for (int round = 0; round < 2; ++round) {
    auto out = road.sync_once(b);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_THAT(out.err, HasSubstr("espaço removido no serviço: Trabalho"));
  }
  EXPECT_EQ(read_text(b.local / "fica.txt"), "fica");

  road.become(b);
  auto engine = Engine::create();
  EXPECT_FALSE(sync_once(*engine).ok());
  SyncStatus st = status_snapshot(*engine);
  ASSERT_EQ(st.spaces.size(), 1u);
  EXPECT_TRUE(st.spaces[0].removed);
  EXPECT_EQ(st.spaces[0].name, "Trabalho");
  EXPECT_EQ(st.state, "erro");
  ASSERT_TRUE(set_space_path(*engine, road.space_id(), "", "", "").ok());
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(b.local / "fica.txt"), "fica");
}

// A device revoked at the service: its round fails with the service's text
// and syncs nothing, and the status says it must be paired again.
TEST(Outcomes, ARevokedDeviceFailsItsRoundAndMustPairAgain) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  expect_ok(road.sync_once(b), "B");
  auto mine = test::http_get(road.service().base_url() + "/devices", b.token);
  auto id = test::json_string(mine.body, "this_device");
  ASSERT_TRUE(id) << mine.body;
  auto revoked = test::http_post_json(road.service().base_url() + "/devices/revoke",
                                      "{\"device_id\":" + test::json_quote(*id) + "}", a.token);
  ASSERT_EQ(revoked.status, 200) << revoked.body;

  write_text(b.local / "depois.txt", "x");
  auto out = road.sync_once(b);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, HasSubstr("GET /spaces recusado: dispositivo não autorizado"));
  // Said once: the refusal is the round's failure.
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  EXPECT_THAT(out.out, Not(HasSubstr("OK:")));
  EXPECT_TRUE(files_below(road.nas_folder()).empty());

  road.become(b);
  auto engine = Engine::create();
  EXPECT_FALSE(sync_once(*engine).ok());
  SyncStatus st = status_snapshot(*engine);
  EXPECT_TRUE(st.device_refused);
  EXPECT_EQ(st.state, "erro");
  EXPECT_THAT(st.detail.value_or(""), HasSubstr("dispositivo não autorizado"));
}

// A device revoked while a deletion waited for its confirmation: the
// confirmation runs nothing, and the deletion never reaches the NAS.
TEST(Outcomes, ARevokedDeviceConfirmsNothing) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(b.local / "fica.txt", "fica");
  write_text(b.local / "apagar.txt", "apagar");
  expect_ok(road.sync_once(b), "B");
  ASSERT_TRUE(fs::exists(road.nas_folder() / "apagar.txt"));

  road.become(b);
  auto engine = Engine::create();
  fs::remove(b.local / "apagar.txt");
  ASSERT_TRUE(sync_once(*engine).ok());
  ASSERT_TRUE(engine->held.contains(road.space_id()));

  auto mine = test::http_get(road.service().base_url() + "/devices", b.token);
  auto id = test::json_string(mine.body, "this_device");
  ASSERT_TRUE(id) << mine.body;
  auto revoked = test::http_post_json(road.service().base_url() + "/devices/revoke",
                                      "{\"device_id\":" + test::json_quote(*id) + "}", a.token);
  ASSERT_EQ(revoked.status, 200) << revoked.body;

  Status confirmed = sync_space(*engine, road.space_id());
  ASSERT_FALSE(confirmed.ok());
  EXPECT_THAT(confirmed.error().text(), HasSubstr("dispositivo não autorizado"));
  EXPECT_EQ(read_text(road.nas_folder() / "apagar.txt"), "apagar");
  SyncStatus st = status_snapshot(*engine);
  EXPECT_TRUE(st.device_refused);
  EXPECT_EQ(st.state, "erro");
  EXPECT_THAT(st.detail.value_or(""), HasSubstr("dispositivo não autorizado"));
}

}  // namespace
}  // namespace tovara::e2e
