// The tray item on a private session bus, seen and clicked by the tests' own
// StatusNotifier host; the device is paired at the real tovara-control.
#include <gtest/gtest.h>
#include <signal.h>

#include "desktop/desktop_harness.h"
#include "desktop/tray_host.h"
#include "support/http.h"
#include "sync_devices.h"

namespace tovara::desktop_test {
namespace {

TEST(Tray, ItsEntriesOpenSyncAndQuitReleasingTheLocks) {
  TrayHost host;
  e2e::MainRoad road(/*encrypted=*/false, /*devices=*/1);
  const e2e::Device& a = road.device(0);
  UserFolders user;
  for (const auto& e : road.env_of(a)) user.env[e.name] = *e.value;
  e2e::write_text(a.local / "docs/relatorio.txt", "versão 1");

  auto started = std::chrono::steady_clock::now();
  AppProcess app(user, {"--hidden"});
  auto item = host.wait_item(20s);
  ASSERT_TRUE(item) << app.err() << app.out();
  EXPECT_EQ(host.text_property(*item, "Id"), "tovara-tray");
  EXPECT_EQ(host.text_property(*item, "Title"), "Tovara — ocioso");
  std::vector<std::string> labels;
  for (const auto& [id, label] : host.menu(*item)) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Abrir painel", "Sincronizar agora", "Sair"}));

  host.click(*item, "Abrir painel");
  EXPECT_TRUE(wait_for([&] { return windows_of(app.pid()).mapped_main.size() == 1; }, 10s));

  // The tray's round: the file reaches the NAS before the first tick
  // (15 s after start) could have carried it.
  host.click(*item, "Sincronizar agora");
  ASSERT_TRUE(wait_for([&] { return fs::exists(road.nas_folder() / "docs/relatorio.txt"); }, 12s)) << app.out();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 14s);

  // An edit claims its folder at the next tick; "Sair" gives it back.
  auto locks = [&] { return test::http_get(road.service().url("/status"), a.token).body; };
  auto holds_docs = [&] { return locks().find(road.space_id() + "::docs") != std::string::npos; };
  ASSERT_TRUE(wait_for(
      [&] {
        e2e::write_text(a.local / "docs/relatorio.txt", "versão 2");
        return holds_docs();
      },
      45s))
      << locks() << app.out();
  host.click(*item, "Sair", /*ends_program=*/true);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.out() << app.err();
  EXPECT_FALSE(holds_docs()) << locks();
}

}  // namespace
}  // namespace tovara::desktop_test

namespace tovara::desktop_test {
namespace {

// In the tray alone (--hidden, as at login) the program keeps the folder in
// step by itself: its first tick (15 s after the start) runs a round, and
// SIGTERM ends it like "Sair", with status 0.
TEST(Tray, HiddenAtLoginItSyncsOnItsFirstTickAndEndsOnSigterm) {
  e2e::MainRoad road(/*encrypted=*/false);
  const e2e::Device& a = road.device(0);
  const e2e::Device& b = road.device(1);
  e2e::write_text(a.local / "chegou.txt", "de A");
  ASSERT_TRUE(road.sync_once(a).status.success());

  UserFolders user;
  for (const auto& e : road.env_of(b)) user.env[e.name] = *e.value;
  AppProcess app(user, {"--hidden"});
  EXPECT_TRUE(wait_for([&] { return fs::exists(b.local / "chegou.txt"); }, 60s)) << app.out();
  EXPECT_EQ(e2e::read_text(b.local / "chegou.txt"), "de A");
  EXPECT_TRUE(windows_of(app.pid()).mapped_main.empty());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.err();
  EXPECT_NE(app.out().find("watcher (re)armado roots=1"), std::string::npos) << app.out();
}

}  // namespace
}  // namespace tovara::desktop_test
