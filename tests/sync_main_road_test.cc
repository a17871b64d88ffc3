// The main road end to end: two computers keep a folder identical through
// the control service and rclone, with `tovara --sync-once` as the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "sync/edit_locks.h"
#include "sync/refresh.h"
#include "sync/round.h"
#include "sync_devices.h"
#include "sync_scenarios.h"

namespace tovara::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class MainRoadTest : public ::testing::TestWithParam<bool> {};

TEST_P(MainRoadTest, FilesTravelBothWaysAndDeletionsWaitForConfirmation) {
  MainRoad road(/*encrypted=*/GetParam());
  const Device& a = road.device(0);
  const Device& b = road.device(1);

  write_text(a.local / "docs/relatorio.txt", "versão 1");
  write_text(a.local / "notas.txt", "notas");
  write_text(a.local / "docs/apagar.txt", "some logo");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(b.local / "docs/relatorio.txt"), "versão 1");
  EXPECT_EQ(read_text(b.local / "notas.txt"), "notas");

  auto at_nas = files_below(road.nas_folder());
  ASSERT_EQ(at_nas.size(), 3u);
  if (GetParam()) {
    // Encrypted: neither names nor contents are readable at the NAS.
    for (const auto& f : at_nas) EXPECT_THAT(f, ::testing::Not(HasSubstr("relatorio"))) << f;
  } else {
    EXPECT_EQ(read_text(road.nas_folder() / "docs/relatorio.txt"), "versão 1");
  }

  // A change and a new file on B arrive on A.
  write_text(b.local / "docs/relatorio.txt", "versão 2, de B");
  write_text(b.local / "novo-de-b.txt", "oi");
  expect_ok(road.sync_once(b), "B");
  expect_ok(road.sync_once(a), "A");
  EXPECT_EQ(read_text(a.local / "docs/relatorio.txt"), "versão 2, de B");
  EXPECT_EQ(read_text(a.local / "novo-de-b.txt"), "oi");

  // A deletion on A is held: the round succeeds, nothing is deleted, and
  // the status shows the pending preview until the confirmed run.
  fs::remove(a.local / "docs/apagar.txt");
  road.become(a);
  auto engine = Engine::create();
  ASSERT_TRUE(sync_once(*engine).ok());
  SyncStatus st = status_snapshot(*engine);
  ASSERT_EQ(st.spaces.size(), 1u);
  ASSERT_TRUE(st.spaces[0].pending.has_value());
  EXPECT_EQ(st.spaces[0].pending->deletes, 1u);
  EXPECT_FALSE(st.spaces[0].pending->first);
  EXPECT_EQ(files_below(road.nas_folder()).size(), 4u);
  ASSERT_TRUE(sync_space(*engine, road.space_id()).ok());
  EXPECT_FALSE(status_snapshot(*engine).spaces[0].pending.has_value());
  EXPECT_EQ(files_below(road.nas_folder()).size(), 3u);

  // On B the deletion that arrives from the NAS waits for confirmation too.
  road.become(b);
  auto engine_b = Engine::create();
  ASSERT_TRUE(sync_once(*engine_b).ok());
  EXPECT_TRUE(fs::exists(b.local / "docs/apagar.txt"));
  ASSERT_TRUE(status_snapshot(*engine_b).spaces[0].pending.has_value());
  EXPECT_EQ(status_snapshot(*engine_b).spaces[0].pending->deletes, 1u);
  ASSERT_TRUE(sync_space(*engine_b, road.space_id()).ok());
  EXPECT_FALSE(fs::exists(b.local / "docs/apagar.txt"));
  EXPECT_EQ(files_below(a.local), files_below(b.local));

  // And the other way: a deletion confirmed on B reaches A once A confirms.
  fs::remove(b.local / "notas.txt");
  ASSERT_TRUE(sync_once(*engine_b).ok());
  ASSERT_TRUE(sync_space(*engine_b, road.space_id()).ok());
  road.become(a);
  ASSERT_TRUE(sync_once(*engine).ok());
  EXPECT_TRUE(fs::exists(a.local / "notas.txt"));
  ASSERT_TRUE(sync_space(*engine, road.space_id()).ok());
  EXPECT_FALSE(fs::exists(a.local / "notas.txt"));
  EXPECT_EQ(files_below(a.local), files_below(b.local));
}

TEST_P(MainRoadTest, ChangesOnBothSidesShowAsConflicts) {
  MainRoad road(/*encrypted=*/GetParam());
  const Device& b = road.device(1);
  share_plano(road, sync_once_rounds(road));
  auto out = edit_plano_on_both(road, sync_once_rounds(road)).at_b;
  EXPECT_GT(conflicts_of(out), 0u) << out.out;
  // Both versions are kept under conflict names, here and at the NAS.
  auto names = files_below(b.local);
  EXPECT_EQ(names, (std::vector<std::string>{"fica.txt", "plano.txt.conflict1", "plano.txt.conflict2"}));
  EXPECT_EQ(read_text(b.local / "plano.txt.conflict1"), "mudado em B, mais longo");
  EXPECT_EQ(read_text(b.local / "plano.txt.conflict2"), "mudado em A");
  EXPECT_EQ(files_below(road.nas_folder()).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(NasSpace, MainRoadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(MainRoad, GitFolderInScopeStopsTheFirstRun) {
  MainRoad road(/*encrypted=*/false, 1);
  const Device& a = road.device(0);
  // A filter of the user's own that takes everything, .git included.
  write_text(a.app / "tovara/filters" / (road.space_id() + ".custom"), "");
  write_text(a.local / "projeto/.git/HEAD", "ref: refs/heads/main");
  write_text(a.local / "projeto/main.c", "int main;");

  // The round fails and says why; nothing waits for a confirmation that
  // could not let it through.
  auto out = road.sync_once(a);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, HasSubstr("FALHA: rodada com erros: Trabalho: GATE[" + road.space_id() +
                                 "]: .git no escopo (projeto/.git/HEAD) — abortado"));
  EXPECT_TRUE(files_below(road.nas_folder()).empty());

  road.become(a);
  auto engine = Engine::create();
  ASSERT_FALSE(sync_once(*engine).ok());
  EXPECT_FALSE(status_snapshot(*engine).spaces[0].pending.has_value());
  SyncStatus st = status_snapshot(*engine);
  EXPECT_EQ(st.state, "erro");
  EXPECT_THAT(*st.detail, StartsWith("Trabalho: GATE["));
  EXPECT_EQ(st.spaces[0].last_error, "GATE[" + road.space_id() + "]: .git no escopo (projeto/.git/HEAD) — abortado");
  EXPECT_TRUE(files_below(road.nas_folder()).empty());
}

TEST(MainRoad, FolderEditedOnOneDeviceIsReadOnlyOnTheOther) {
  MainRoad road(/*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "Contratos/c1.txt", "c1");
  write_text(a.local / "Livre/l.txt", "l");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  ASSERT_TRUE(fs::exists(b.local / "Contratos/c1.txt"));

  // A edits inside Contratos: its engine records the edit and claims it.
  road.become(a);
  auto engine_a = Engine::create();
  ASSERT_TRUE(engine_a->lock) << "edit locks need the device token at start";
  ASSERT_TRUE(refresh_spaces(*engine_a).ok());
  note_local_change(*engine_a, a.local / "Contratos/c1.txt");
  lock_tick(*engine_a);

  // B's read-only reset: Contratos becomes read-only there, Livre does not.
  auto enforce = road.run(b, {"--enforce-once"});
  EXPECT_TRUE(enforce.status.success());
  EXPECT_EQ(enforce.out.substr(enforce.out.rfind("ENFORCE OK")), "ENFORCE OK\n");
  EXPECT_FALSE(writable(b.local / "Contratos"));
  EXPECT_FALSE(writable(b.local / "Contratos/c1.txt"));
  EXPECT_TRUE(writable(b.local / "Livre"));
  EXPECT_THAT(read_text(b.app / "tovara/readonly.json"), HasSubstr(road.space_id() + "::Contratos"));

  // Released at quit: the next reset lifts what readonly.json recorded.
  release_all_locks(*engine_a);
  enforce = road.run(b, {"--enforce-once"});
  EXPECT_TRUE(enforce.status.success());
  EXPECT_TRUE(writable(b.local / "Contratos"));
  EXPECT_TRUE(writable(b.local / "Contratos/c1.txt"));
  EXPECT_EQ(read_text(b.app / "tovara/readonly.json"), "{}");
}

TEST(MainRoad, OneShotModesOfAnUnpairedDevice) {
  test::TempDir app;
  ProcessSpec cmd;
  cmd.program = tovara_binary();
  cmd.env = {{"APPDATA", app.str()}, {"TOVARA_DEVICE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}};
  cmd.args = {"--enforce-once", "--sync-once"};
  auto out = run_process(cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->status.success());
  EXPECT_THAT(out->out, HasSubstr("OK: estado=ocioso mudancas=0 conflitos=0\n"));
  EXPECT_THAT(out->out, ::testing::Not(HasSubstr("\x1b")));

  cmd.args = {"--enforce-once"};
  out = run_process(cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->status.success());
  EXPECT_THAT(out->out, HasSubstr("ENFORCE OK\n"));
  EXPECT_FALSE(fs::exists(app.path() / "tovara/readonly.json"));

  // Without rclone the round fails with the search's text.
  cmd.args = {"--sync-once"};
  cmd.env.push_back({"PATH", "/nonexistent"});
  cmd.env.push_back({"TOVARA_RCLONE", std::nullopt});
  out = run_process(cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status.code, 1);
  EXPECT_THAT(out->err, StartsWith("FALHA: rclone nao encontrado"));
  EXPECT_EQ(out->out.find("OK:"), std::string::npos);
}

}  // namespace
}  // namespace tovara::e2e
