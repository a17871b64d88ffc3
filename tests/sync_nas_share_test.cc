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

#include "sync_devices.h"

namespace tovara::e2e {
namespace {

#define SKIP_WITHOUT_SHARE()                                                                \
  do {                                                                                      \
    if (auto why = test::nas_share_unavailable()) GTEST_SKIP() << "no NAS share: " << *why; \
  } while (0)

// The N of "mudancas=N" in a round's report.
unsigned changes_of(const ProcessOutput& out) {
  auto at = out.out.find("mudancas=");
  return at == std::string::npos ? 9999u : static_cast<unsigned>(std::stoul(out.out.substr(at + 9)));
}

std::vector<std::string> files_and(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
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
                                           TimesCase{"OwnTimesEncrypted", {.own_mtimes = true}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovara::e2e
