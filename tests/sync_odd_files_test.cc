// Names and shapes of the files themselves, end to end with two computers,
// the real control service, real rclone and the real program: names that
// read like rclone's own lines travel as any other and never change what a
// round makes of its run; a file that a listing misses is never deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "support/scoped_env.h"
#include "sync/round.h"
#include "sync_devices.h"

namespace tovara::e2e {
namespace {

using ::testing::HasSubstr;

// A round that ended in step, with nothing held.
void expect_in_step(Computer& c, const SyncStatus& st) {
  EXPECT_EQ(st.state, "ocioso") << c.device().name << ": " << st.detail.value_or("");
  auto hold = c.hold();
  EXPECT_FALSE(hold) << c.device().name << ": held: " << (hold ? hold->preview.cause.value_or("") : "");
}

// Names that read like what rclone writes about a run (a change, a
// deletion, a safety abort, an error, progress, a conflict), with quotes,
// colons, percent signs, brackets, blanks at either end, and other scripts.
const std::vector<std::string>& odd_names() {
  static const std::vector<std::string> names = {
      "x: Copied (new)",
      "y: Deleted",
      "Safety abort: all files were changed",
      "**/star-star.txt",
      "pct 100% , ETA 0s",
      "z: Updated",
      "w: Moved (server-side) to: v",
      "Safety abort: too many deletes (>0%, 9 of 10)",
      "ERROR : k: Failed to copy: permission denied",
      "e: Failed to copy: file name too long",
      "- Path1    File was deleted    - fica.txt",
      "- Path2    File is new    - novo.txt",
      "Empty current Path1 listing. Cannot sync to an empty directory",
      "no space left on device",
      "read-only file system.txt",
      "New or changed in both paths - c",
      "Renaming Path1 copy.txt",
      "conflict notes.txt",
      "Transferred: 5 MiB, 50%",
      "Bisync critical error: x",
      "\"aspas\" e 'apóstrofo'.txt",
      "[colchetes] {chaves} (parênteses).txt",
      " espaço no início.txt",
      "espaço no fim.txt ",
      "copy to path1 queue delete path2.txt",
      "pasta: com dois pontos/INFO  : Bisync successful",
      "ação ünïcode 日本語 ✓.txt",
      "back\\slash.txt",
      "tab\tinside.txt",
  };
  return names;
}

class OddNamesTest : public ::testing::TestWithParam<bool> {};

// Files with such names made on one computer reach the other, and their
// edits and a deletion travel back, with no hold on the way (save the one
// the deletion asks for) and every count true.
TEST_P(OddNamesTest, NamesThatReadLikeRcloneLinesSyncBothWays) {
  MainRoad road(/*encrypted=*/GetParam());
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  // More files than a space whose every file changed may have unasked.
  for (int i = 0; i < 12; ++i) write_text(a.device().local / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  write_text(a.device().local / "fica.txt", "fica");
  expect_in_step(a, a.round());
  expect_in_step(b, b.round());

  // A file both computers deleted: B's next run stops on its deletion and
  // finds it gone on both sides, nothing to ask; whatever the new names
  // beside it say.
  fs::remove(a.device().local / "f0.txt");
  fs::remove(b.device().local / "f0.txt");
  a.round();
  ASSERT_TRUE(a.hold());
  a.confirm();

  for (const auto& n : odd_names()) write_text(b.device().local / n, "de B: " + n);
  SyncStatus st = b.round();
  expect_in_step(b, st);
  EXPECT_EQ(st.last_changes, odd_names().size());
  st = a.round();
  expect_in_step(a, st);
  EXPECT_EQ(st.last_changes, odd_names().size());
  for (const auto& n : odd_names()) EXPECT_EQ(read_text(a.device().local / n), "de B: " + n) << n;
  EXPECT_EQ(files_below(a.device().local), files_below(b.device().local));

  // Edited on A, back to B.
  for (const auto& n : odd_names()) write_text(a.device().local / n, "editado em A: " + n);
  expect_in_step(a, a.round());
  expect_in_step(b, b.round());
  for (const auto& n : odd_names()) EXPECT_EQ(read_text(b.device().local / n), "editado em A: " + n) << n;

  // One of them deleted on A: one deletion to confirm on each computer,
  // and the file stays deleted.
  const std::string gone = odd_names()[0];
  fs::remove(a.device().local / gone);
  a.round();
  ASSERT_TRUE(a.hold());
  EXPECT_EQ(a.hold()->preview.deletes, 1u);
  a.confirm();
  b.round();
  ASSERT_TRUE(b.hold());
  EXPECT_EQ(b.hold()->preview.deletes, 1u);
  b.confirm();
  EXPECT_FALSE(fs::exists(b.device().local / gone));
  expect_in_step(a, a.round());
  EXPECT_FALSE(fs::exists(a.device().local / gone));
  EXPECT_EQ(files_below(a.device().local), files_below(b.device().local));
}

INSTANTIATE_TEST_SUITE_P(NasSpace, OddNamesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// A storage whose listing misses files that are there (the S3 stand-in
// with s3rver's own listing, which leaves out a folder holding only
// folders): bisync finds them deleted at the remote, and a confirmation
// would delete the copies here that no computer deleted. A deletion goes
// through only for a file gone from the side it vanished from; one that is
// there is kept, here and at the remote, and the round names it.
TEST(OddFiles, AFileAListingMissesIsNeverDeleted) {
  test::ScopedEnv env;
  env.set("TOVARA_TEST_S3_LISTING", "s3rver");
  MainRoad road(Backend::r2, /*encrypted=*/true);
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  const std::vector<std::string> deep = {"um/dois/tres.txt", "um/dois/quatro.txt", "x/y/z/fundo.txt"};
  for (const auto& f : deep) write_text(a.device().local / f, "fundo: " + f);
  for (int i = 0; i < 4; ++i) write_text(a.device().local / ("f" + std::to_string(i) + ".txt"), "raso");
  a.round();
  b.round();
  const size_t objects = road.s3().objects().size();
  ASSERT_GE(objects, 7u);
  for (int round = 0; round < 3; ++round) {
    for (Computer* c : {&a, &b}) {
      SyncStatus st = c->any_round();
      // Whatever a hold shows, its confirmation deletes nothing.
      if (c->hold()) c->confirm();
      if (c == &a) {
        for (const auto& f : deep) EXPECT_EQ(read_text(a.device().local / f), "fundo: " + f) << "round " << round;
        EXPECT_THAT(st.detail.value_or(""), HasSubstr("um/dois/tres.txt: a listagem não o mostrou")) << round;
      }
      EXPECT_EQ(road.s3().objects().size(), objects) << c->device().name << " round " << round;
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(read_text(c->device().local / ("f" + std::to_string(i) + ".txt")), "raso") << c->device().name;
    }
  }
}

// A folder that cannot sync fails alone, named by its path as the person
// knows it and why, while the rest of the space syncs; the card's text
// carries none of rclone's INFO lines.
TEST(OddFiles, AFolderThatCannotSyncFailsAloneAndIsNamed) {
  MainRoad road(/*encrypted=*/true);
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  write_text(a.device().local / "antes.txt", "antes");
  a.round();
  b.round();

  // Too long a name for the encrypted NAS, whose names grow with encryption.
  const std::string longfolder = std::string(200, 'p');
  write_text(a.device().local / longfolder / "dentro.txt", "dentro");
  write_text(a.device().local / "novo.txt", "novo");
  write_text(a.device().local / "sub/outro.txt", "outro");
  for (int round = 0; round < 2; ++round) {
    SyncStatus st = a.any_round();
    EXPECT_EQ(st.state, "erro") << round;
    const std::string detail = st.detail.value_or("");
    EXPECT_THAT(detail, HasSubstr(longfolder)) << round;
    EXPECT_THAT(detail, HasSubstr("nome longo demais")) << round;
    EXPECT_THAT(detail, ::testing::Not(HasSubstr("INFO"))) << detail;
    EXPECT_THAT(detail, ::testing::Not(HasSubstr("Bisync successful"))) << detail;
    EXPECT_FALSE(a.hold()) << round;
  }
  b.round();
  EXPECT_EQ(read_text(b.device().local / "novo.txt"), "novo");
  EXPECT_EQ(read_text(b.device().local / "sub/outro.txt"), "outro");
}

// A folder this computer cannot enter (no execute bit) fails alone, named,
// and every other new file goes on. Root enters every folder whatever its
// modes, so the case needs an ordinary user.
TEST(OddFiles, AFolderThatCannotBeEnteredFailsAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root enters a folder whatever its modes: run as an ordinary user";
  MainRoad road(/*encrypted=*/false);
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  write_text(a.device().local / "antes.txt", "antes");
  a.round();
  b.round();

  write_text(a.device().local / "fechada/segredo.txt", "s");
  write_text(a.device().local / "novo.txt", "novo");
  write_text(a.device().local / "sub/outro.txt", "outro");
  fs::permissions(a.device().local / "fechada", fs::perms::owner_read | fs::perms::owner_write);
  SyncStatus st = a.any_round();
  fs::permissions(a.device().local / "fechada", fs::perms::owner_all);
  EXPECT_EQ(st.state, "erro");
  EXPECT_THAT(st.detail.value_or(""), HasSubstr("fechada"));
  EXPECT_THAT(st.detail.value_or(""), ::testing::Not(HasSubstr("INFO")));
  EXPECT_FALSE(a.hold());
  b.round();
  EXPECT_EQ(read_text(b.device().local / "novo.txt"), "novo");
  EXPECT_EQ(read_text(b.device().local / "sub/outro.txt"), "outro");
}

class FileToFolderTest : public ::testing::TestWithParam<bool> {};

// A file x (and another beside it) made on the first computer and synced
// to the second.
void both_have_file_x(Computer& a, Computer& b) {
  write_text(a.device().local / "x", "arquivo");
  write_text(a.device().local / "fica.txt", "fica");
  a.round();
  b.round();
}

// Both end in step with the folder x and B's changed copy of the file
// beside it as a conflict copy.
void expect_folder_and_kept_copy(Computer& a, Computer& b) {
  expect_in_step(b, b.round());
  expect_in_step(a, a.round());
  for (Computer* c : {&a, &b}) {
    EXPECT_EQ(read_text(c->device().local / "x/dentro.txt"), "dentro") << c->device().name;
    EXPECT_EQ(read_text(c->device().local / "x.conflict1"), "arquivo mudado em B") << c->device().name;
  }
}

// A file replaced by a folder of the same name: the old file's deletion is
// confirmed on each computer as any deletion, and the folder then takes
// its place there; the rest of the space syncs meanwhile.
TEST_P(FileToFolderTest, AFileReplacedByAFolderOfTheSameNameReplacesItEverywhere) {
  MainRoad road(/*encrypted=*/GetParam());
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  both_have_file_x(a, b);
  ASSERT_EQ(read_text(b.device().local / "x"), "arquivo");

  fs::remove(a.device().local / "x");
  write_text(a.device().local / "x/dentro.txt", "dentro");
  write_text(a.device().local / "x/sub/mais.txt", "mais");
  for (Computer* c : {&a, &b}) {
    c->any_round();
    ASSERT_TRUE(c->hold()) << c->device().name;
    EXPECT_EQ(c->hold()->preview.deletes, 1u) << c->device().name;
    EXPECT_EQ(c->hold()->preview.cause.value_or(""), "arquivos apagados");
    if (c == &a) {
      EXPECT_EQ(c->hold()->preview.to_remote, 2u);
    }
    // Until confirmed, the other computer keeps its file.
    EXPECT_EQ(read_text(b.device().local / "x"), "arquivo");
    c->confirm();
    expect_in_step(*c, status_snapshot(c->engine()));
  }
  EXPECT_EQ(read_text(b.device().local / "x/dentro.txt"), "dentro");
  EXPECT_EQ(read_text(b.device().local / "x/sub/mais.txt"), "mais");
  EXPECT_EQ(read_text(b.device().local / "fica.txt"), "fica");
  expect_in_step(a, a.round());
  expect_in_step(b, b.round());
  EXPECT_EQ(files_below(a.device().local), files_below(b.device().local));

  // Later edits in the folder flow both ways.
  write_text(b.device().local / "x/de-b.txt", "b");
  expect_in_step(b, b.round());
  expect_in_step(a, a.round());
  EXPECT_EQ(read_text(a.device().local / "x/de-b.txt"), "b");
}

// A file replaced by a folder on one computer while the other changed it:
// the changed copy is no old file to delete, and is kept beside the folder
// as a conflict copy, which reaches the first computer too.
TEST_P(FileToFolderTest, AChangedCopyOfAFileReplacedByAFolderIsKept) {
  MainRoad road(/*encrypted=*/GetParam());
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  both_have_file_x(a, b);
  fs::remove(a.device().local / "x");
  write_text(a.device().local / "x/dentro.txt", "dentro");
  write_text(b.device().local / "x", "arquivo mudado em B");
  a.any_round();
  ASSERT_TRUE(a.hold());
  a.confirm();
  b.any_round();
  if (b.hold()) b.confirm();
  expect_folder_and_kept_copy(a, b);
}

// And the other way: the file changed on the other computer, which synced
// first, before this one replaced it by a folder: the remote's changed
// copy is kept as a conflict copy, and reaches both.
TEST_P(FileToFolderTest, ARemoteCopyChangedBeforeTheReplacementIsKept) {
  MainRoad road(/*encrypted=*/GetParam());
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  both_have_file_x(a, b);
  write_text(b.device().local / "x", "arquivo mudado em B");
  expect_in_step(b, b.round());
  fs::remove(a.device().local / "x");
  write_text(a.device().local / "x/dentro.txt", "dentro");
  for (Computer* c : {&a, &b, &a}) {
    c->any_round();
    if (c->hold()) c->confirm();
  }
  expect_folder_and_kept_copy(a, b);
}

// And the other way, a folder replaced by a file of its name: the deletion
// of the folder's files is confirmed on each computer as any deletion, and
// the file then takes its place there.
TEST_P(FileToFolderTest, AFolderReplacedByAFileOfTheSameNameReplacesItEverywhere) {
  MainRoad road(/*encrypted=*/GetParam());
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  write_text(a.device().local / "x/dentro.txt", "dentro");
  write_text(a.device().local / "x/sub/mais.txt", "mais");
  write_text(a.device().local / "fica.txt", "fica");
  a.round();
  b.round();
  ASSERT_EQ(read_text(b.device().local / "x/sub/mais.txt"), "mais");

  fs::remove_all(a.device().local / "x");
  write_text(a.device().local / "x", "agora um arquivo");
  for (Computer* c : {&a, &b}) {
    c->any_round();
    ASSERT_TRUE(c->hold()) << c->device().name;
    EXPECT_EQ(c->hold()->preview.deletes, 2u) << c->device().name;
    EXPECT_EQ(c->hold()->preview.cause.value_or(""), "arquivos apagados");
    // Until confirmed, the other computer keeps its folder.
    EXPECT_EQ(read_text(b.device().local / "x/dentro.txt"), "dentro");
    c->confirm();
    expect_in_step(*c, status_snapshot(c->engine()));
  }
  EXPECT_EQ(read_text(b.device().local / "x"), "agora um arquivo");
  expect_in_step(a, a.round());
  expect_in_step(b, b.round());
  EXPECT_EQ(files_below(a.device().local), files_below(b.device().local));
  EXPECT_EQ(files_below(b.device().local), (std::vector<std::string>{"fica.txt", "x"}));

  // Later edits of the file flow both ways.
  write_text(b.device().local / "x", "mudado em B");
  expect_in_step(b, b.round());
  expect_in_step(a, a.round());
  EXPECT_EQ(read_text(a.device().local / "x"), "mudado em B");
}

// A folder replaced by a file on one computer while the other changed a
// file in it: the changed file is no old file to delete; the folder stays
// with it, and the new file is kept beside it as a conflict copy.
TEST_P(FileToFolderTest, AChangedFileOfAFolderReplacedByAFileIsKept) {
  MainRoad road(/*encrypted=*/GetParam());
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  write_text(a.device().local / "x/dentro.txt", "dentro");
  write_text(a.device().local / "fica.txt", "fica");
  a.round();
  b.round();
  write_text(b.device().local / "x/dentro.txt", "dentro mudado em B");
  expect_in_step(b, b.round());
  fs::remove_all(a.device().local / "x");
  write_text(a.device().local / "x", "agora um arquivo");
  for (Computer* c : {&a, &b, &a, &b}) {
    c->any_round();
    if (c->hold()) c->confirm();
  }
  for (Computer* c : {&a, &b}) {
    EXPECT_EQ(read_text(c->device().local / "x/dentro.txt"), "dentro mudado em B") << c->device().name;
    EXPECT_EQ(read_text(c->device().local / "x.conflict1"), "agora um arquivo") << c->device().name;
    expect_in_step(*c, c->round());
  }
}

// A file made on one computer and a folder of the same name on the other:
// neither replaced the other, so the name fails alone on the second,
// saying to rename one of the two, nothing is deleted, the rest syncs.
TEST_P(FileToFolderTest, AFileAndAFolderOfOneNameMadeApartFailWithTheirWayOut) {
  MainRoad road(/*encrypted=*/GetParam());
  Computer a(road, road.device(0));
  Computer b(road, road.device(1));
  write_text(a.device().local / "fica.txt", "fica");
  a.round();
  b.round();
  write_text(a.device().local / "y", "arquivo de A");
  write_text(b.device().local / "y/de-b.txt", "pasta de B");
  write_text(b.device().local / "novo.txt", "novo");
  expect_in_step(a, a.round());
  for (int round = 0; round < 2; ++round) {
    SyncStatus st = b.any_round();
    EXPECT_EQ(st.state, "erro") << round;
    EXPECT_THAT(st.detail.value_or(""), HasSubstr("y/: um arquivo e uma pasta com o mesmo nome; renomeie")) << round;
    EXPECT_THAT(st.detail.value_or(""), ::testing::Not(HasSubstr(".partial")));
    EXPECT_FALSE(b.hold());
  }
  expect_in_step(a, a.round());
  EXPECT_EQ(read_text(a.device().local / "novo.txt"), "novo");
  EXPECT_EQ(read_text(a.device().local / "y"), "arquivo de A");
  EXPECT_EQ(read_text(b.device().local / "y/de-b.txt"), "pasta de B");
}

INSTANTIATE_TEST_SUITE_P(NasSpace, FileToFolderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace tovara::e2e
