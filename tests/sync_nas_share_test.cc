// The engine on the file systems NASes really have, end to end: two
// computers, the real control service, real rclone and the real
// `tovara --sync-once`, with the space's NAS root a share mounted through
// FUSE (tests/nasfs) that finds names without regard to case, refuses the
// characters a Windows share refuses, or keeps file times to 2 s or sets
// its own, as a share over SMB or a router's USB disk does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sync/nas_probe.h"
#include "sync_devices.h"
#include "sync_scenarios.h"

namespace tovara::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#define SKIP_WITHOUT_SHARE()                                                                \
  do {                                                                                      \
    if (auto why = test::nas_share_unavailable()) GTEST_SKIP() << "no NAS share: " << *why; \
  } while (0)

// The round failed naming the files it left out, and held nothing.
void expect_named(const ProcessOutput& out, const std::string& device, const std::vector<std::string>& texts) {
  EXPECT_EQ(out.status.code, 1) << device << "\n" << out.out << out.err;
  for (const auto& t : texts) EXPECT_THAT(out.err, HasSubstr(t)) << device;
  EXPECT_THAT(out.err, Not(HasSubstr(".partial"))) << device;
  EXPECT_THAT(out.err, Not(HasSubstr("aguardando confirmacao"))) << device;
}

// The N of "mudancas=N" in a round's report.
unsigned changes_of(const ProcessOutput& out) {
  auto at = out.out.find("mudancas=");
  return at == std::string::npos ? 9999u : static_cast<unsigned>(std::stoul(out.out.substr(at + 9)));
}

std::vector<std::string> files_and(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The probe finds what each kind of share keeps, and leaves nothing there.
TEST(NasShare, TheProbeFindsWhatTheShareKeeps) {
  SKIP_WITHOUT_SHARE();
  struct Case {
    test::NasShareKind kind;
    NasTimes times;
    int window;
    bool case_insensitive;
    std::string refused;
    bool refuses_times = false;
  } cases[] = {
      {{}, NasTimes::kExact, 0, false, ""},
      {{.mtime_2s = true}, NasTimes::kCoarse, 2, false, ""},
      {{.own_mtimes = true}, NasTimes::kOwn, 0, false, ""},
      {{.refuses_times = true}, NasTimes::kOwn, 0, false, "", true},
      {{.case_insensitive = true}, NasTimes::kExact, 0, true, ""},
      {{.refuses_names = true}, NasTimes::kExact, 0, false, ":*?\"<>|"},
      {{.refuses_names = true, .refuse_errno = EINVAL}, NasTimes::kExact, 0, false, ":*?\"<>|"},
  };
  for (const Case& c : cases) {
    test::TempDir tmp("tovara-probe-");
    test::NasShare share(tmp.make_dir("disco"), tmp.make_dir("share"), c.kind);
    auto found = probe_nas_folder(share.path());
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(found->times, c.times) << c.refused;
    EXPECT_EQ(found->time_window, c.window);
    EXPECT_EQ(found->case_insensitive, c.case_insensitive);
    EXPECT_EQ(found->refused_chars, c.refused);
    EXPECT_EQ(found->refuses_times, c.refuses_times);
    EXPECT_EQ(found->refuses_final_dot, c.kind.refuses_names);
    EXPECT_EQ(found->refuses_final_blank, c.kind.refuses_names);
    EXPECT_TRUE(fs::is_empty(share.backing()));
  }
}

// Two names that differ only in case: the share can hold one. The pair
// fails alone, named, both stay on A, nothing is deleted anywhere, the rest
// syncs; once one is renamed, both go through.
TEST(NasShare, NamesThatDifferOnlyInCaseFailAloneAndLoseNothing) {
  SKIP_WITHOUT_SHARE();
  MainRoad road(test::NasShareKind{.case_insensitive = true}, /*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "fica.txt", "fica");
  write_text(a.local / "Foto.jpg", "a foto de Ana");
  write_text(a.local / "foto.jpg", "a foto de Bia");
  write_text(a.local / "Album/um.txt", "um");
  write_text(a.local / "album/dois.txt", "dois");

  for (int round = 0; round < 2; ++round) {
    expect_named(road.sync_once(a), "A",
                 {"Trabalho: Album/um.txt: outra pasta com o mesmo nome em outra caixa (album)",
                  "Trabalho: Foto.jpg: outro arquivo com o mesmo nome em outra caixa (foto.jpg)",
                  "Trabalho: album/dois.txt: outra pasta com o mesmo nome em outra caixa (Album)", "mais 1 arquivos"});
    expect_ok(road.sync_once(b), "B");
  }
  EXPECT_EQ(read_text(a.local / "Foto.jpg"), "a foto de Ana");
  EXPECT_EQ(read_text(a.local / "foto.jpg"), "a foto de Bia");
  EXPECT_EQ(files_below(a.local), files_and({"Album/um.txt", "Foto.jpg", "album/dois.txt", "fica.txt", "foto.jpg"}));
  EXPECT_EQ(files_below(b.local), std::vector<std::string>{"fica.txt"});
  EXPECT_EQ(files_below(road.nas_disk_folder()), std::vector<std::string>{"fica.txt"});

  // Renamed on A: both go through, both ways.
  fs::rename(a.local / "foto.jpg", a.local / "foto-bia.jpg");
  fs::rename(a.local / "album/dois.txt", a.local / "Album/dois.txt");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  const auto all = files_and({"Album/dois.txt", "Album/um.txt", "Foto.jpg", "fica.txt", "foto-bia.jpg"});
  EXPECT_EQ(files_below(b.local), all);
  EXPECT_EQ(read_text(b.local / "Foto.jpg"), "a foto de Ana");
  EXPECT_EQ(read_text(b.local / "foto-bia.jpg"), "a foto de Bia");

  // A twin made later beside a file the NAS holds already: named, and the
  // file at the NAS and on B keeps its content.
  write_text(a.local / "FICA.txt", "outra coisa");
  expect_named(road.sync_once(a), "A",
               {"Trabalho: FICA.txt: outro arquivo com o mesmo nome em outra caixa (fica.txt)"});
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(b.local / "fica.txt"), "fica");
  EXPECT_EQ(read_text(road.nas_disk_folder() / "fica.txt"), "fica");
  EXPECT_EQ(read_text(a.local / "fica.txt"), "fica");
  EXPECT_EQ(read_text(a.local / "FICA.txt"), "outra coisa");
  EXPECT_EQ(files_below(b.local), all);
  fs::remove(a.local / "FICA.txt");

  // Two computers each make one of the two names before either syncs: the
  // second to sync names it, and the first one's file stays everywhere.
  write_text(b.local / "nota.txt", "a nota de B");
  write_text(a.local / "Nota.txt", "a nota de A");
  expect_ok(road.sync_once(b), "B");
  for (int round = 0; round < 2; ++round)
    expect_named(road.sync_once(a), "A",
                 {"Trabalho: Nota.txt: outro arquivo com o mesmo nome em outra caixa (nota.txt)"});
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(road.nas_disk_folder() / "nota.txt"), "a nota de B");
  EXPECT_EQ(read_text(b.local / "nota.txt"), "a nota de B");
  EXPECT_EQ(read_text(a.local / "Nota.txt"), "a nota de A");
}

// A file renamed only in case on one computer: a rename everywhere, with
// nothing held, set aside or missing at the NAS on the way (whose names,
// in an encrypted space, are rclone's).
TEST(NasShare, AFileRenamedOnlyInCaseIsRenamedEverywhere) {
  SKIP_WITHOUT_SHARE();
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    MainRoad road(test::NasShareKind{.case_insensitive = true}, encrypted);
    const Device& a = road.device(0);
    const Device& b = road.device(1);
    write_text(a.local / "Foto.jpg", "a foto");
    write_text(a.local / "fica.txt", "fica");
    Computer pc_a(road, a), pc_b(road, b);
    pc_a.round();
    pc_b.round();
    ASSERT_EQ(files_below(b.local), files_and({"Foto.jpg", "fica.txt"}));

    fs::rename(a.local / "Foto.jpg", a.local / "foto.jpg");
    const auto renamed = files_and({"fica.txt", "foto.jpg"});
    for (Computer* pc : {&pc_a, &pc_b, &pc_a}) {
      SyncStatus st = pc->round();
      EXPECT_EQ(st.spaces.at(0).last_error, std::nullopt) << pc->device().name;
      EXPECT_FALSE(pc->hold()) << pc->device().name;
      EXPECT_EQ(files_below(road.nas_disk_folder()).size(), 2u) << pc->device().name;
      if (!encrypted) {
        EXPECT_EQ(files_below(road.nas_disk_folder()), renamed) << pc->device().name;
        EXPECT_EQ(read_text(road.nas_disk_folder() / "foto.jpg"), "a foto");
      }
    }
    EXPECT_EQ(files_below(a.local), renamed);
    EXPECT_EQ(files_below(b.local), renamed);
    EXPECT_EQ(read_text(b.local / "foto.jpg"), "a foto");
  }
}

struct TimesCase {
  const char* name;
  test::NasShareKind share;
  bool encrypted;
};

void PrintTo(const TimesCase& c, std::ostream* os) { *os << c.name; }

class NasTimesTest : public ::testing::TestWithParam<TimesCase> {};

// A share that keeps times to 2 s (or sets its own): an edit on one
// computer is an edit, never a conflict; an idle round counts nothing.
TEST_P(NasTimesTest, AnEditIsAnEditAndAnIdleRoundCountsNothing) {
  SKIP_WITHOUT_SHARE();
  MainRoad road(GetParam().share, GetParam().encrypted);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "doc.txt", "primeira versão");
  // Written a while ago, as most files of a space were.
  write_text(a.local / "fica.txt", "fica");
  fs::last_write_time(a.local / "fica.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_text(a.local / "pasta/tres.txt", "três");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  for (const Device* d : {&a, &b}) {
    auto idle = road.sync_once(*d);
    expect_ok(idle, d->name);
    EXPECT_EQ(changes_of(idle), 0u) << d->name << ": " << idle.out;
  }

  for (int edit = 0; edit < 2; ++edit) {
    const Device& from = edit == 0 ? a : b;
    const Device& to = edit == 0 ? b : a;
    // Of another size each time: a same-size edit within the 2 s that
    // such a share keeps a time to is one no comparison of times can see.
    const std::string text = "editado em " + from.name + std::string(edit + 1, '!');
    write_text(from.local / "doc.txt", text);
    auto sent = road.sync_once(from);
    expect_ok(sent, from.name);
    EXPECT_EQ(conflicts_of(sent), 0u) << sent.out;
    auto taken = road.sync_once(to);
    expect_ok(taken, to.name);
    EXPECT_EQ(conflicts_of(taken), 0u) << taken.out;
    EXPECT_EQ(changes_of(taken), 1u) << taken.out;
    for (const Device* d : {&a, &b}) {
      EXPECT_EQ(read_text(d->local / "doc.txt"), text) << d->name;
      EXPECT_EQ(files_below(d->local), files_and({"doc.txt", "fica.txt", "pasta/tres.txt"})) << d->name;
      auto idle = road.sync_once(*d);
      expect_ok(idle, d->name);
      EXPECT_EQ(changes_of(idle), 0u) << d->name << ": " << idle.out;
    }
  }
  // The same size, a new content, on a file written long before: still an
  // edit.
  write_text(a.local / "fica.txt", "FICA");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(b.local / "fica.txt"), "FICA");
}

INSTANTIATE_TEST_SUITE_P(Shares, NasTimesTest,
                         ::testing::Values(TimesCase{"TwoSeconds", {.mtime_2s = true}, false},
                                           TimesCase{"TwoSecondsEncrypted", {.mtime_2s = true}, true},
                                           TimesCase{"OwnTimes", {.own_mtimes = true}, false},
                                           TimesCase{"OwnTimesEncrypted", {.own_mtimes = true}, true},
                                           TimesCase{"RefusedTimes", {.refuses_times = true}, false},
                                           TimesCase{"RefusedTimesEncrypted", {.refuses_times = true}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class RefusedNamesTest : public ::testing::TestWithParam<int> {};

// Names the share refuses, in a first sync: each fails alone, named by
// itself with the reason, never through rclone's temporary name; the
// baseline is made for the rest, and later rounds neither re-baseline nor
// hold.
TEST_P(RefusedNamesTest, ANameTheNasRefusesFailsAloneFromTheFirstSync) {
  SKIP_WITHOUT_SHARE();
  MainRoad road(test::NasShareKind{.refuses_names = true, .refuse_errno = GetParam()}, /*encrypted=*/false);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "ata 10:30.txt", "ata");
  write_text(a.local / "pergunta?.txt", "?");
  write_text(a.local / "fim.", "ponto");
  write_text(a.local / "notas/rascunho .txt", "branco no meio");
  write_text(a.local / "X|Y/dentro.txt", "dentro");
  fs::create_directories(a.local / "Reunião 10:30");
  write_text(a.local / "fica.txt", "fica");
  write_text(b.local / "de-b.txt", "de B");
  for (int round = 0; round < 2; ++round) {
    expect_named(
        road.sync_once(a), "A",
        {"Trabalho: Reunião 10:30/: o NAS não aceita ':' em nomes", "Trabalho: X|Y/: o NAS não aceita '|' em nomes",
         "Trabalho: ata 10:30.txt: o NAS não aceita ':' em nomes", "mais 2 arquivos"});
    auto at_b = road.sync_once(b);
    expect_ok(at_b, "B");
    EXPECT_EQ(conflicts_of(at_b), 0u) << at_b.out;
  }
  EXPECT_EQ(files_below(b.local), files_and({"de-b.txt", "fica.txt", "notas/rascunho .txt"}));
  EXPECT_EQ(files_below(a.local), files_and({"X|Y/dentro.txt", "ata 10:30.txt", "de-b.txt", "fica.txt", "fim.",
                                             "notas/rascunho .txt", "pergunta?.txt"}));
  EXPECT_EQ(files_below(road.nas_disk_folder()), files_and({"de-b.txt", "fica.txt", "notas/rascunho .txt"}));
  EXPECT_FALSE(fs::exists(b.local / "X|Y"));
  EXPECT_FALSE(fs::exists(b.local / "Reunião 10:30"));
  EXPECT_EQ(read_text(a.local / "ata 10:30.txt"), "ata");

  // Renamed to a name it takes: it goes through.
  fs::rename(a.local / "ata 10:30.txt", a.local / "ata 10h30.txt");
  fs::remove(a.local / "pergunta?.txt");
  fs::remove(a.local / "fim.");
  fs::rename(a.local / "X|Y", a.local / "X-Y");
  fs::rename(a.local / "Reunião 10:30", a.local / "Reunião 10h30");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(read_text(b.local / "ata 10h30.txt"), "ata");
  EXPECT_EQ(read_text(b.local / "X-Y/dentro.txt"), "dentro");
  EXPECT_TRUE(fs::is_directory(b.local / "Reunião 10h30"));
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedNamesTest, ::testing::Values(EPERM, EINVAL),
                         [](const auto& info) { return info.param == EPERM ? "Eperm" : "Einval"; });

// A share with all of it at once (case-insensitive, refusing Windows's
// names, times kept to 2 s), as an SMB share is: the roads every storage
// takes hold on it, plain and encrypted.
constexpr test::NasShareKind kSmbShare{.case_insensitive = true, .refuses_names = true, .mtime_2s = true};

class SmbShareRoad : public ::testing::TestWithParam<bool> {};

TEST_P(SmbShareRoad, AnEmptyFolderThenFilesGoBothWays) {
  SKIP_WITHOUT_SHARE();
  MainRoad road(kSmbShare, /*encrypted=*/GetParam());
  empty_folder_then_files(road);
}

TEST_P(SmbShareRoad, TheSameFileEditedOnBothIsOneConflictThatHoldsNobody) {
  SKIP_WITHOUT_SHARE();
  MainRoad road(kSmbShare, /*encrypted=*/GetParam());
  conflict_holds_nobody(road, /*alone=*/false);
}

INSTANTIATE_TEST_SUITE_P(Spaces, SmbShareRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// The names an encrypted space stores there are rclone's, which such a
// share holds: names that differ only in case, or hold ':', sync.
TEST(NasShare, AnEncryptedSpaceStoresAnyName) {
  SKIP_WITHOUT_SHARE();
  MainRoad road(kSmbShare, /*encrypted=*/true);
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  for (const char* f : {"Foto.jpg", "foto.jpg", "ata 10:30.txt", "fim."}) write_text(a.local / f, f);
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  EXPECT_EQ(files_below(b.local), files_and({"Foto.jpg", "ata 10:30.txt", "fim.", "foto.jpg"}));
  EXPECT_EQ(read_text(b.local / "foto.jpg"), "foto.jpg");
}

}  // namespace
}  // namespace tovara::e2e
