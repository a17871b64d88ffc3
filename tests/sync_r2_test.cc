// The default backend end to end: an R2 space, always encrypted, kept
// identical on two computers through the real control service, whose
// storage settings point the account at an S3-protocol server on loopback,
// and real rclone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/round.h"
#include "sync_devices.h"
#include "sync_scenarios.h"

namespace tovara::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One round on a device as its program runs it (a fresh engine: what it
// holds is found anew, as after a restart); the status it ends with.
SyncStatus round_on(const MainRoad& road, const Device& d) {
  road.become(d);
  auto engine = Engine::create();
  Status st = sync_once(*engine);
  EXPECT_TRUE(st.ok()) << d.name << ": " << (st.ok() ? "" : st.error().text());
  return status_snapshot(*engine);
}

// A round that ended well and left the space going: nothing held for
// confirmation, no error.
void expect_goes_on(const SyncStatus& st, const std::string& device) {
  EXPECT_EQ(st.state, "ocioso") << device << ": " << st.detail.value_or("");
  ASSERT_EQ(st.spaces.size(), 1u) << device;
  EXPECT_FALSE(st.spaces[0].pending.has_value())
      << device << ": held for confirmation (deletes " << st.spaces[0].pending->deletes << ", first "
      << st.spaces[0].pending->first << ")";
}

TEST(R2Road, EncryptedSpaceTravelsBetweenTwoComputers) {
  MainRoad road(Backend::r2, /*encrypted=*/true);
  const Device& a = road.device(0);
  const Device& b = road.device(1);

  write_text(a.local / "docs/relatorio.txt", "versão 1 do relatório");
  write_text(a.local / "notas.txt", "notas da reunião");
  write_text(a.local / "docs/apagar.txt", "some logo");
  expect_ok(road.sync_once(a), "A");

  // The base remote is the account's storage settings as the service gives
  // them; the space's crypt remote lies over its prefix in the bucket.
  const std::string conf = read_text(a.app / "tovara/rclone.gen.conf");
  EXPECT_THAT(conf, StartsWith("[r2]\ntype = s3\n"));
  EXPECT_THAT(conf, HasSubstr("\nendpoint = " + road.s3().endpoint() + "\n"));
  EXPECT_THAT(conf, HasSubstr("\naccess_key_id = " + road.s3().access_key_id() + "\n"));
  EXPECT_THAT(conf, HasSubstr("\nsecret_access_key = " + road.s3().secret_access_key() + "\n"));
  const std::string marker = "\nremote = r2:tovara/";
  const auto at = conf.find(marker);
  ASSERT_NE(at, std::string::npos) << conf;
  const std::string prefix = conf.substr(at + marker.size(), conf.find('\n', at + 1) - at - marker.size());
  ASSERT_FALSE(prefix.empty());

  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(b.local / "docs/relatorio.txt"), "versão 1 do relatório");
  EXPECT_EQ(read_text(b.local / "notas.txt"), "notas da reunião");
  EXPECT_EQ(read_text(b.local / "docs/apagar.txt"), "some logo");

  // At the server: one object a file, below the space's prefix, neither
  // its name nor its content readable (rclone's encrypted file format).
  auto objects = road.s3().objects();
  ASSERT_EQ(objects.size(), 3u);
  for (const auto& [key, content] : objects) {
    EXPECT_THAT(key, StartsWith(prefix + "/"));
    for (const char* clear : {"docs", "relatorio", "notas", "apagar", ".txt"}) EXPECT_THAT(key, Not(HasSubstr(clear)));
    EXPECT_THAT(content, StartsWith(std::string("RCLONE\0\0", 8))) << key;
    for (const char* clear : {"versão", "relatório", "reunião", "some logo"}) {
      EXPECT_THAT(content, Not(HasSubstr(clear))) << key;
    }
  }

  // A change and a file two new folders deep, made on B, reach A.
  write_text(b.local / "docs/relatorio.txt", "versão 2, de B");
  write_text(b.local / "novo/fundo/de-b.txt", "oi");
  expect_ok(road.sync_once(b), "B");
  expect_ok(road.sync_once(a), "A");
  EXPECT_EQ(read_text(a.local / "docs/relatorio.txt"), "versão 2, de B");
  EXPECT_EQ(read_text(a.local / "novo/fundo/de-b.txt"), "oi");
  EXPECT_EQ(road.s3().objects().size(), 4u);

  // A deletion on A waits for confirmation, then leaves the server; on B
  // the deletion that arrives waits there too, and B's confirmation ends it.
  fs::remove(a.local / "docs/apagar.txt");
  road.become(a);
  auto engine_a = Engine::create();
  ASSERT_TRUE(sync_once(*engine_a).ok());
  SyncStatus st = status_snapshot(*engine_a);
  ASSERT_EQ(st.spaces.size(), 1u);
  ASSERT_TRUE(st.spaces[0].pending.has_value());
  EXPECT_EQ(st.spaces[0].pending->deletes, 1u);
  EXPECT_EQ(road.s3().objects().size(), 4u);
  ASSERT_TRUE(sync_space(*engine_a, road.space_id()).ok());
  EXPECT_FALSE(status_snapshot(*engine_a).spaces[0].pending.has_value());
  EXPECT_EQ(road.s3().objects().size(), 3u);

  road.become(b);
  auto engine_b = Engine::create();
  ASSERT_TRUE(sync_once(*engine_b).ok());
  EXPECT_TRUE(fs::exists(b.local / "docs/apagar.txt"));
  ASSERT_TRUE(status_snapshot(*engine_b).spaces[0].pending.has_value());
  ASSERT_TRUE(sync_space(*engine_b, road.space_id()).ok());
  EXPECT_FALSE(fs::exists(b.local / "docs/apagar.txt"));
  EXPECT_EQ(files_below(a.local), files_below(b.local));
  EXPECT_EQ(files_below(b.local), (std::vector<std::string>{"docs/relatorio.txt", "notas.txt", "novo/fundo/de-b.txt"}));
}

TEST(R2Road, NewEmptyFolderThenFilesInASubfolderSyncOnBothComputers) {
  MainRoad road(Backend::r2, /*encrypted=*/true);
  const Device& a = road.device(0);
  const Device& b = road.device(1);

  // Both computers switch the space on while its folder is still empty.
  expect_goes_on(round_on(road, a), "A");
  expect_goes_on(round_on(road, b), "B");
  EXPECT_TRUE(road.s3().objects().empty());

  write_text(a.local / "fotos/2026/praia.txt", "praia");
  write_text(a.local / "fotos/2026/serra.txt", "serra");
  write_text(a.local / "fotos/2026/rio.txt", "rio");
  expect_goes_on(round_on(road, a), "A");
  EXPECT_EQ(road.s3().objects().size(), 3u);
  expect_goes_on(round_on(road, b), "B");
  EXPECT_EQ(files_below(b.local),
            (std::vector<std::string>{"fotos/2026/praia.txt", "fotos/2026/rio.txt", "fotos/2026/serra.txt"}));
  EXPECT_EQ(read_text(b.local / "fotos/2026/serra.txt"), "serra");

  // And both go on: a later file from B reaches A.
  write_text(b.local / "fotos/2027.txt", "depois");
  expect_goes_on(round_on(road, b), "B");
  expect_goes_on(round_on(road, a), "A");
  EXPECT_EQ(read_text(a.local / "fotos/2027.txt"), "depois");
}

TEST(R2Road, ConflictOnOneComputerHoldsNobody) {
  MainRoad road(Backend::r2, /*encrypted=*/true);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  auto going_on = [&road](const Device& d) {
    SyncStatus st = round_on(road, d);
    expect_goes_on(st, d.name);
    return st;
  };
  share_plano(road, going_on);

  // Both edit the same file; B's round meets A's edit at the server.
  SyncStatus at_b = edit_plano_on_both(road, going_on).at_b;
  EXPECT_FALSE(at_b.conflicts.empty());

  // A takes the conflict copies and goes on, and so do later edits on
  // both, without any confirmation.
  expect_goes_on(round_on(road, a), "A");
  write_text(a.local / "depois-de-a.txt", "a");
  expect_goes_on(round_on(road, a), "A");
  expect_goes_on(round_on(road, b), "B");
  write_text(b.local / "fica.txt", "fica, mudado em B");
  expect_goes_on(round_on(road, b), "B");
  expect_goes_on(round_on(road, a), "A");

  EXPECT_EQ(files_below(a.local), files_below(b.local));
  for (const char* name : {"depois-de-a.txt", "fica.txt", "plano.txt.conflict1", "plano.txt.conflict2"}) {
    EXPECT_TRUE(fs::exists(a.local / name)) << name;
  }
  EXPECT_EQ(read_text(a.local / "fica.txt"), "fica, mudado em B");
  EXPECT_EQ(read_text(b.local / "depois-de-a.txt"), "a");
  std::vector<std::string> versions = {read_text(a.local / "plano.txt.conflict1"),
                                       read_text(a.local / "plano.txt.conflict2")};
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"mudado em A", "mudado em B, mais longo"}));
  EXPECT_EQ(road.s3().objects().size(), files_below(a.local).size());
}

}  // namespace
}  // namespace tovara::e2e
