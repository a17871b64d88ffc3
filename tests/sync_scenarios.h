// Roads through the engine that hold for every backend: each takes a road
// (the real control service, two computers and a space on some storage,
// with `device(i)`, `sync_once(device)` and `become(device)`) and checks
// only what the two computers' folders hold. And the steps that several
// tests take on their way: the same file edited on both computers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sync_devices.h"

namespace tovara::e2e {

// Rounds of `tovara --sync-once` on the road's devices, as the steps below
// take them: each must end well (expect_ok); its report is returned.
template <class Road>
auto sync_once_rounds(Road& road) {
  return [&road](const Device& d) {
    auto out = road.sync_once(d);
    expect_ok(out, d.name);
    return out;
  };
}

// The same file edited on two computers (the road's first two), in two
// steps; `round(device)` runs one round on a device, checks that it went
// well and gives what it reports. First: "plano.txt" ("base"), beside
// "fica.txt" unless `alone`, written on A and taken by B, a round on each.
template <class Road, class Round>
void share_plano(Road& road, Round round, bool alone = false) {
  const Device& a = road.device(0);
  write_text(a.local / "plano.txt", "base");
  if (!alone) write_text(a.local / "fica.txt", "fica");
  round(a);
  round(road.device(1));
}

template <class Report>
struct PlanoEditedOnBoth {
  Report at_a;  // A's round, which takes A's edit to the storage first
  Report at_b;  // B's round, which meets it there: the conflict's round
};

// Then: A changes "plano.txt" to "mudado em A", B to the longer "mudado em
// B, mais longo", and a round runs on A, then on B. B's round renames both
// versions into conflict copies, "plano.txt.conflict1" (B's) and
// "plano.txt.conflict2" (A's).
template <class Road, class Round>
auto edit_plano_on_both(Road& road, Round round) {
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  write_text(a.local / "plano.txt", "mudado em A");
  write_text(b.local / "plano.txt", "mudado em B, mais longo");
  auto at_a = round(a);
  auto at_b = round(b);
  return PlanoEditedOnBoth<decltype(at_a)>{std::move(at_a), std::move(at_b)};
}

// A space activated while its folder is still empty, then filled: the
// baseline of the empty folder holds nothing, and the next rounds go on
// without asking anything.
template <class Road>
void empty_folder_then_files(Road& road) {
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");

  write_text(a.local / "fotos/2026/um.txt", "um");
  write_text(a.local / "fotos/2026/dois.txt", "dois");
  write_text(a.local / "fotos/2026/tres.txt", "três");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  const std::vector<std::string> three = {"fotos/2026/dois.txt", "fotos/2026/tres.txt", "fotos/2026/um.txt"};
  EXPECT_EQ(files_below(a.local), three);
  EXPECT_EQ(files_below(b.local), three);
  EXPECT_EQ(read_text(b.local / "fotos/2026/tres.txt"), "três");

  // And back, from the second computer.
  write_text(b.local / "fotos/de-b.txt", "b");
  expect_ok(road.sync_once(b), "B");
  expect_ok(road.sync_once(a), "A");
  EXPECT_EQ(read_text(a.local / "fotos/de-b.txt"), "b");
}

// The same file edited on two computers: the one that syncs second renames
// both copies into conflict copies, and the other takes them without a
// confirmation (the file it sees deleted is there, as those copies). Both
// then go on with later edits. `alone`: the file is the space's only one.
template <class Road>
void conflict_holds_nobody(Road& road, bool alone) {
  const Device& a = road.device(0);
  const Device& b = road.device(1);
  share_plano(road, sync_once_rounds(road), alone);
  auto out = edit_plano_on_both(road, sync_once_rounds(road)).at_b;
  EXPECT_EQ(conflicts_of(out), 1u) << out.out;
  expect_ok(road.sync_once(a), "A");

  std::vector<std::string> both = {"plano.txt.conflict1", "plano.txt.conflict2"};
  if (!alone) both.insert(both.begin(), "fica.txt");
  for (const Device* d : {&a, &b}) {
    EXPECT_EQ(files_below(d->local), both) << d->name;
    EXPECT_EQ(read_text(d->local / "plano.txt.conflict1"), "mudado em B, mais longo") << d->name;
    EXPECT_EQ(read_text(d->local / "plano.txt.conflict2"), "mudado em A") << d->name;
  }

  // Later edits flow both ways, with no confirmation anywhere.
  write_text(a.local / "depois-a.txt", "de A");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");
  write_text(b.local / "plano.txt.conflict1", "resolvido em B");
  write_text(b.local / "depois-b.txt", "de B");
  expect_ok(road.sync_once(b), "B");
  expect_ok(road.sync_once(a), "A");
  EXPECT_EQ(read_text(b.local / "depois-a.txt"), "de A");
  EXPECT_EQ(read_text(a.local / "depois-b.txt"), "de B");
  EXPECT_EQ(read_text(a.local / "plano.txt.conflict1"), "resolvido em B");
  EXPECT_EQ(files_below(a.local), files_below(b.local));
}

}  // namespace tovara::e2e
