// Roads through the engine that hold for every backend: each takes a road
// (the real control service, two computers and a space on some storage,
// with `device(i)`, `sync_once(device)` and `become(device)`) and checks
// only what the two computers' folders hold.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_devices.h"

namespace tovara::e2e {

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
  write_text(a.local / "plano.txt", "base");
  if (!alone) write_text(a.local / "fica.txt", "fica");
  expect_ok(road.sync_once(a), "A");
  expect_ok(road.sync_once(b), "B");

  write_text(a.local / "plano.txt", "mudado em A");
  write_text(b.local / "plano.txt", "mudado em B, mais longo");
  expect_ok(road.sync_once(a), "A");
  auto out = road.sync_once(b);
  expect_ok(out, "B");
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
