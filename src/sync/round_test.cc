#include "sync/round.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/file_lock.h"
#include "platform/text.h"
#include "rclone/rclone_tool.h"
#include "sync/local_space_testing.h"
#include "sync/preview.h"

namespace tovara {
namespace {

using ::testing::HasSubstr;
using tovara::synctest::files_below;
using tovara::synctest::LocalSpaces;
using tovara::synctest::read_text;
using tovara::synctest::write_text;
namespace fs = std::filesystem;

// Without a control client the refresh changes nothing, so these rounds run
// over the spaces the test configures itself.

SyncStatus status_of(Engine& e) { return status_snapshot(e); }

TEST(Round, NoActivatedSpaceLeavesTheLastRoundAlone) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  env.engine->spaces.update([](ActiveSpace& s) { s.activated = false; });
  env.engine->status.finish_round({kStateIdle, "antes", 7, 3, {}});
  ASSERT_TRUE(sync_once(*env.engine).ok());
  SyncStatus st = status_of(*env.engine);
  EXPECT_EQ(st.state, "ocioso");
  EXPECT_FALSE(st.detail);
  EXPECT_EQ(st.last, 7u);
  EXPECT_EQ(st.last_changes, 3u);
  EXPECT_FALSE(fs::exists(s.remote));
}

// A file changed on two computers: the one whose round finds it and the one
// that then receives the two copies both tell it, naming the file (never
// rclone's log line), for as long as the copies are in the folder.
TEST(Round, EveryComputerThatGetsConflictCopiesTellsThem) {
  LocalSpaces one, two;
  ActiveSpace a = one.add("s1");
  ActiveSpace b = two.space("s1");
  b.remote = b.nas_path = a.remote;
  two.engine->spaces.add(b);
  write_text(a.local / "doc1.txt", "base");
  ASSERT_TRUE(sync_once(*one.engine).ok()) << status_of(*one.engine).detail.value_or("");
  ASSERT_TRUE(sync_once(*two.engine).ok()) << status_of(*two.engine).detail.value_or("");
  ASSERT_EQ(read_text(b.local / "doc1.txt"), "base");
  EXPECT_TRUE(status_of(*two.engine).conflicts.empty());

  write_text(a.local / "doc1.txt", "da um");
  ASSERT_TRUE(sync_once(*one.engine).ok());
  write_text(b.local / "doc1.txt", "do dois");
  ASSERT_TRUE(sync_once(*two.engine).ok()) << status_of(*two.engine).detail.value_or("");
  const std::vector<std::string> told = {"[s1] doc1.txt" + std::string(kConflictCopiesKept) +
                                         "doc1.txt.conflict1, doc1.txt.conflict2"};
  EXPECT_EQ(status_of(*two.engine).conflicts, told);

  ASSERT_TRUE(sync_once(*one.engine).ok()) << status_of(*one.engine).detail.value_or("");
  ASSERT_TRUE(fs::exists(a.local / "doc1.txt.conflict1"));
  ASSERT_TRUE(fs::exists(a.local / "doc1.txt.conflict2"));
  EXPECT_EQ(status_of(*one.engine).conflicts, told);
  // A round that brings nothing new still tells them.
  ASSERT_TRUE(sync_once(*one.engine).ok());
  EXPECT_EQ(status_of(*one.engine).conflicts, told);

  // The person keeps one version: the conflict is no longer told.
  fs::rename(a.local / "doc1.txt.conflict2", a.local / "doc1.txt");
  fs::remove(a.local / "doc1.txt.conflict1");
  ASSERT_TRUE(sync_once(*one.engine).ok()) << status_of(*one.engine).detail.value_or("");
  ASSERT_TRUE(one.engine->held.contains("s1"));  // the copies' deletion, as any other
  ASSERT_TRUE(sync_space(*one.engine, "s1").ok()) << status_of(*one.engine).detail.value_or("");
  EXPECT_TRUE(status_of(*one.engine).conflicts.empty());
}

TEST(Round, SyncsActivatedSpacesAndCountsChanges) {
  LocalSpaces env;
  ActiveSpace a = env.add("a");
  ActiveSpace b = env.add("b");
  write_text(a.local / "1.txt", "1");
  write_text(b.local / "2.txt", "2");
  write_text(b.local / "3.txt", "3");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  SyncStatus st = status_of(*env.engine);
  EXPECT_EQ(st.state, "ocioso");
  EXPECT_TRUE(st.last.has_value());
  EXPECT_EQ(st.last_changes, 3u);
  EXPECT_EQ(read_text(fs::path(b.remote) / "3.txt"), "3");
}

TEST(Round, DeletionIsHeldUntilTheConfirmedRun) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  for (int i = 0; i < 4; ++i) write_text(s.local / ("f" + std::to_string(i)), "x");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  fs::remove(s.local / "f1");

  ASSERT_TRUE(sync_once(*env.engine).ok());
  SyncStatus st = status_of(*env.engine);
  EXPECT_EQ(st.state, "ocioso");
  ASSERT_TRUE(env.engine->held.contains("s1"));
  EXPECT_EQ(env.engine->held.find("s1")->deletes, 1u);
  EXPECT_FALSE(env.engine->held.find("s1")->first);
  EXPECT_TRUE(fs::exists(fs::path(s.remote) / "f1"));

  // A held space is left alone by later rounds, whatever changed.
  write_text(s.local / "novo.txt", "n");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_FALSE(fs::exists(fs::path(s.remote) / "novo.txt"));

  ASSERT_TRUE(sync_space(*env.engine, "s1").ok());
  EXPECT_FALSE(fs::exists(fs::path(s.remote) / "f1"));
  EXPECT_EQ(read_text(fs::path(s.remote) / "novo.txt"), "n");
  EXPECT_TRUE(env.engine->held.empty());
  st = status_of(*env.engine);
  EXPECT_EQ(st.state, "ocioso");
  EXPECT_EQ(st.last_changes, 2u);
}

// A first run stopped by the scope gate says why; nothing waits for a
// confirmation that could not let it through.
TEST(Round, GatedFirstRunFailsWithTheGatesReason) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "repo/.git/HEAD", "ref");
  Status st = sync_once(*env.engine);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(env.engine->held.empty());
  SyncStatus snap = status_of(*env.engine);
  EXPECT_EQ(snap.state, "erro");
  EXPECT_EQ(snap.detail, "Espaço s1: GATE[s1]: .git no escopo (repo/.git/HEAD) — abortado");
  EXPECT_EQ(env.engine->failures.find("s1"), "GATE[s1]: .git no escopo (repo/.git/HEAD) — abortado");
}

TEST(Round, FailuresWithoutHoldAreCollectedInOrder) {
  LocalSpaces env;
  ActiveSpace a = env.add("a");
  ActiveSpace b = env.add("b");
  write_text(a.local / "x", "x");
  write_text(b.local / "y", "y");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  // Both remotes become unreachable (a remote rclone does not know): the
  // runs fail, nothing waits for a confirmation, so the failures are errors.
  env.engine->spaces.update([](ActiveSpace& s) {
    s.backend_kind = "r2";
    s.remote = "sem-remoto-" + s.id + ":pasta";
  });
  Status st = sync_once(*env.engine);
  ASSERT_FALSE(st.ok());
  SyncStatus snap = status_of(*env.engine);
  EXPECT_EQ(snap.state, "erro");
  ASSERT_TRUE(snap.detail);
  // Each space with rclone's own reason, without its time stamp or the
  // paths of the work folder; the card of each space says the same.
  EXPECT_THAT(*snap.detail, ::testing::MatchesRegex("Espaço a: [A-Z][^|]+ \\| Espaço b: [A-Z][^|]+"));
  EXPECT_THAT(*snap.detail, ::testing::Not(HasSubstr("workdirs")));
  EXPECT_THAT(*snap.detail, ::testing::Not(::testing::ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2}")));
  EXPECT_EQ("Espaço a: " + env.engine->failures.find("a").value_or("") +
                " | Espaço b: " + env.engine->failures.find("b").value_or(""),
            *snap.detail);
  EXPECT_EQ(st.error().text(), "rodada com erros: " + *snap.detail);
  EXPECT_TRUE(env.engine->held.empty());
}

TEST(Round, SingleFlight) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "x", "x");
  env.engine->running = true;
  env.engine->dirty = false;
  EXPECT_TRUE(sync_once(*env.engine).ok());
  EXPECT_TRUE(env.engine->dirty);  // another round is asked for
  EXPECT_EQ(status_of(*env.engine).last, std::nullopt);

  // A confirmed run waits for the one under way, then runs.
  std::atomic<bool> returned{false};
  std::thread confirm([&] {
    EXPECT_TRUE(sync_space(*env.engine, "s1").ok());
    returned = true;
  });
  while (env.engine->round_end.waiting() == 0 && !returned) std::this_thread::yield();
  EXPECT_FALSE(returned);
  EXPECT_FALSE(fs::exists(s.remote));
  env.engine->running = false;
  env.engine->round_end.notify();
  confirm.join();
  EXPECT_EQ(read_text(fs::path(s.remote) / "x"), "x");
  EXPECT_FALSE(env.engine->running);
  EXPECT_TRUE(sync_space(*env.engine, "nao-existe").ok());
  EXPECT_EQ(status_of(*env.engine).state, "ocioso");
}

// A held space waits for the user even when an unconfirmed run of it would
// now go through: only a confirmed run (or pausing, leaving, deleting it)
// ends the hold.
TEST(Round, AHeldSpaceIsNotRunUntilConfirmed) {
  LocalSpaces env;
  ActiveSpace held = env.add("retido");
  ActiveSpace free = env.add("livre");
  write_text(held.local / "espera.txt", "e");
  write_text(free.local / "vai.txt", "v");
  {
    Preview shown;
    shown.deletes = 3;
    env.engine->held.hold("retido", shown);
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sync_once(*env.engine).ok());
    EXPECT_FALSE(fs::exists(fs::path(held.remote) / "espera.txt"));
    EXPECT_EQ(env.engine->held.find("retido")->deletes, 3u);  // the preview the user is shown
  }
  EXPECT_EQ(read_text(fs::path(free.remote) / "vai.txt"), "v");
  ASSERT_TRUE(sync_space(*env.engine, "retido").ok());
  EXPECT_EQ(read_text(fs::path(held.remote) / "espera.txt"), "e");
  EXPECT_TRUE(env.engine->held.empty());
}

// While another process of the device runs a round (it holds the data
// folder's round lock), rounds here return at once; a
// round asks for another one later, so the change that woke it is not lost;
// a confirmation waits for it.
TEST(Round, AnotherProcessRunningARoundKeepsThisOneOut) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  write_text(s.local / "x", "x");
  {
    Preview first;
    first.first = true;
    env.engine->held.hold("s1", first);
  }
  auto other = try_lock_file(env.engine->app_dir / kRoundLockName);
  ASSERT_TRUE(other.ok() && other->held());
  env.engine->dirty = false;
  EXPECT_TRUE(sync_once(*env.engine).ok());
  EXPECT_TRUE(env.engine->dirty);
  EXPECT_FALSE(fs::exists(s.remote));
  EXPECT_EQ(status_of(*env.engine).last, std::nullopt);

  // A confirmation waits for the other process's round, then runs.
  std::thread confirm([&] { EXPECT_TRUE(sync_space(*env.engine, "s1").ok()); });
  *other = FileLock();
  confirm.join();
  EXPECT_FALSE(env.engine->held.contains("s1"));
  EXPECT_EQ(read_text(fs::path(s.remote) / "x"), "x");
  write_text(s.local / "y", "y");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_EQ(read_text(fs::path(s.remote) / "y"), "y");
}

TEST(Preview, CountsWhatARunWouldDo) {
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  Preview first = preview_space(*env.engine, s);
  EXPECT_TRUE(first.first);
  EXPECT_FALSE(first.error);
  EXPECT_TRUE(fs::is_directory(s.remote));  // the remote is made before a first dry run

  for (int i = 0; i < 4; ++i) write_text(s.local / ("f" + std::to_string(i)), "x");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  write_text(s.local / "novo", "n");
  write_text(s.local / "f0", "mudou");
  write_text(fs::path(s.remote) / "la", "l");
  fs::remove(fs::path(s.remote) / "f3");
  Preview p = preview_space_by_id(*env.engine, "s1");
  EXPECT_FALSE(p.first);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.to_remote, 2u);
  EXPECT_EQ(p.to_local, 1u);
  EXPECT_EQ(p.deletes, 1u);
  // Nothing was done.
  EXPECT_TRUE(fs::exists(s.local / "f3"));

  Preview none = preview_space_by_id(*env.engine, "outro");
  EXPECT_EQ(none.error, "espaço sem caminho configurado");
}

// Outcomes a person meets on the road, each ending in step or saying why.
class RoundRoad : public ::testing::Test {
 protected:
  LocalSpaces env;
  ActiveSpace s = env.add("s1");
  fs::path remote = fs::path(s.remote);

  void fill(int n) {
    for (int i = 0; i < n; ++i) write_text(s.local / ("f" + std::to_string(i)), "x" + std::to_string(i));
    ASSERT_TRUE(sync_once(*env.engine).ok());
    ASSERT_EQ(files_below(remote).size(), static_cast<size_t>(n));
  }
  std::optional<Hold> hold() { return env.engine->held.find_hold("s1"); }
};

TEST_F(RoundRoad, MostFilesDeletedAreHeldThenGoWithOneConfirmation) {
  fill(10);
  for (int i = 0; i < 6; ++i) fs::remove(s.local / ("f" + std::to_string(i)));
  ASSERT_TRUE(sync_once(*env.engine).ok());
  ASSERT_TRUE(hold());
  EXPECT_EQ(hold()->kind, HoldKind::kDeletions);
  EXPECT_EQ(hold()->preview.deletes, 6u);
  EXPECT_EQ(hold()->preview.cause, "arquivos apagados");
  EXPECT_EQ(files_below(remote).size(), 10u);

  ASSERT_TRUE(sync_space(*env.engine, "s1").ok());
  EXPECT_FALSE(hold());
  EXPECT_EQ(files_below(remote), (std::vector<std::string>{"f6", "f7", "f8", "f9"}));
  write_text(s.local / "depois.txt", "d");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_FALSE(hold());
  EXPECT_EQ(read_text(remote / "depois.txt"), "d");
}

TEST_F(RoundRoad, EveryFileDeletedIsHeldThenEmptiesTheRemote) {
  fill(3);
  for (int i = 0; i < 3; ++i) fs::remove(s.local / ("f" + std::to_string(i)));
  ASSERT_TRUE(sync_once(*env.engine).ok());
  ASSERT_TRUE(hold());
  EXPECT_EQ(hold()->kind, HoldKind::kLocalEmptied);
  EXPECT_EQ(hold()->preview.deletes, 3u);
  EXPECT_EQ(files_below(remote).size(), 3u);

  ASSERT_TRUE(sync_space(*env.engine, "s1").ok()) << status_of(*env.engine).detail.value_or("");
  EXPECT_FALSE(hold());
  // The marker keeps the space runnable, on both sides.
  EXPECT_EQ(files_below(remote), (std::vector<std::string>{".tovara-vazio"}));
  EXPECT_EQ(files_below(s.local), (std::vector<std::string>{".tovara-vazio"}));
  write_text(s.local / "novo.txt", "n");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_FALSE(hold());
  EXPECT_EQ(read_text(remote / "novo.txt"), "n");

  // Emptied again, marker and all: one file of the person's is deleted,
  // and the marker is none of theirs.
  fs::remove(s.local / "novo.txt");
  fs::remove(s.local / ".tovara-vazio");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  ASSERT_TRUE(hold());
  EXPECT_EQ(hold()->kind, HoldKind::kLocalEmptied);
  EXPECT_EQ(hold()->preview.deletes, 1u);
}

TEST_F(RoundRoad, RemoteEmptiedBehindTheProgramWaitsForANewBaselineThatSendsEverythingBack) {
  fill(4);
  fs::remove_all(remote);
  fs::create_directories(remote);
  ASSERT_TRUE(sync_once(*env.engine).ok());
  ASSERT_TRUE(hold());
  EXPECT_EQ(hold()->kind, HoldKind::kRebaseline);
  EXPECT_TRUE(hold()->preview.first);
  EXPECT_EQ(hold()->preview.to_remote, 4u);
  EXPECT_EQ(hold()->preview.deletes, 0u);
  EXPECT_EQ(hold()->preview.cause, "o destino está vazio: reenviar os arquivos deste computador");
  // Later rounds leave it alone; nothing local is touched.
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_EQ(files_below(s.local).size(), 4u);
  EXPECT_TRUE(files_below(remote).empty());

  ASSERT_TRUE(sync_space(*env.engine, "s1").ok()) << status_of(*env.engine).detail.value_or("");
  EXPECT_FALSE(hold());
  EXPECT_EQ(files_below(remote), files_below(s.local));
  EXPECT_EQ(files_below(s.local).size(), 4u);
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_FALSE(hold());
}

// The preview of a new baseline whose remote cannot be read (the NAS's
// share gone from under its mount point) is an error, never an empty
// preview, which would let the new baseline run at once.
TEST_F(RoundRoad, ANewBaselinesPreviewOfAnUnreadableRemoteIsAnError) {
  fill(4);
  fs::remove_all(remote);
  fs::create_directories(remote);
  ASSERT_TRUE(sync_once(*env.engine).ok());
  ASSERT_TRUE(hold());
  ASSERT_EQ(hold()->kind, HoldKind::kRebaseline);

  const fs::path nas = remote.parent_path();
  fs::remove_all(nas);
  write_text(nas, "no lugar da pasta");  // every path below it: not a folder
  Hold again = preview_hold(*env.engine, s, HoldKind::kRebaseline);
  ASSERT_TRUE(again.preview.error.has_value());
  EXPECT_THAT(*again.preview.error, ::testing::HasSubstr("dry-run: "));
  EXPECT_EQ(again.preview.to_remote + again.preview.to_local + again.preview.deletes, 0u);
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_TRUE(hold());
  EXPECT_EQ(files_below(s.local).size(), 4u);
}

// Another computer renamed a file into its two conflict copies, and deleted
// two others: the conflict explains one deletion, not the other two, which
// wait for their person.
TEST_F(RoundRoad, AConflictNeverLetsOtherDeletionsThrough) {
  write_text(s.local / "plano.txt", "base");
  write_text(s.local / "x.txt", "x");
  write_text(s.local / "y.txt", "y");
  write_text(s.local / "fica.txt", "f");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  fs::rename(remote / "plano.txt", remote / "plano.txt.conflict1");
  write_text(remote / "plano.txt.conflict2", "outra");
  fs::remove(remote / "x.txt");
  fs::remove(remote / "y.txt");

  ASSERT_TRUE(sync_once(*env.engine).ok());
  ASSERT_TRUE(hold());
  EXPECT_EQ(hold()->kind, HoldKind::kDeletions);
  EXPECT_TRUE(fs::exists(s.local / "x.txt"));
  EXPECT_TRUE(fs::exists(s.local / "y.txt"));
  EXPECT_TRUE(fs::exists(s.local / "plano.txt"));
}

// Only rclone's numbered conflict copies explain a deletion: a file
// renamed to a name that merely looks like one waits for its person.
TEST_F(RoundRoad, OnlyANumberedConflictCopyExplainsADeletion) {
  write_text(s.local / "plano.txt", "base");
  write_text(s.local / "fica.txt", "f");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  for (const char* copy : {"plano.txt.conflict", "plano.txt.conflictos", "plano.txt.conflict1a"}) {
    SCOPED_TRACE(copy);
    fs::rename(remote / "plano.txt", remote / copy);
    ASSERT_TRUE(sync_once(*env.engine).ok());
    ASSERT_TRUE(hold()) << "the deletion went through unconfirmed";
    EXPECT_EQ(hold()->kind, HoldKind::kDeletions);
    EXPECT_TRUE(fs::exists(s.local / "plano.txt"));
    // Put back as it was, for the next name.
    env.engine->held.drop("s1");
    fs::rename(remote / copy, remote / "plano.txt");
  }
}

// A name that is not UTF-8 reads, after a new baseline, as gone on both
// sides: nothing to delete anywhere, so nobody is asked.
TEST_F(RoundRoad, ANameThatIsNotUtf8NeverHoldsTheSpace) {
  write_text(s.local / "f1", "1");
  write_text(s.local / "bad\xffname", "2");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(sync_once(*env.engine).ok()) << status_of(*env.engine).detail.value_or("");
    EXPECT_FALSE(hold()) << "round " << round;
  }
  EXPECT_EQ(read_text(remote / "bad\xffname"), "2");
}

TEST_F(RoundRoad, ChangeCountsAreFilesWhateverTheirNames) {
  fill(1);
  write_text(s.local / "x: Copied (new)", "a");
  write_text(s.local / "y: Deleted", "b");
  write_text(s.local / "pasta/z", "c");
  ASSERT_TRUE(sync_once(*env.engine).ok());
  EXPECT_EQ(status_of(*env.engine).last_changes, 3u);
}

// Storage that refuses every write fails the space, naming it; nothing is
// held. (A read-only bind mount needs root; elsewhere the write bits go.)
TEST_F(RoundRoad, AReadOnlyRemoteFailsNamingIt) {
  fill(2);
  write_text(s.local / "novo.txt", "n");
  const bool root = ::geteuid() == 0;
  std::string mount = "mount --bind " + remote.string() + " " + remote.string() + " && mount -o remount,bind,ro " +
                      remote.string() + " " + remote.string();
  if (root && std::system(mount.c_str()) != 0) GTEST_SKIP() << "no bind mount here";
  if (!root)
    fs::permissions(remote, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  Status st = sync_once(*env.engine);
  if (root) (void)std::system(("umount " + remote.string()).c_str());
  else fs::permissions(remote, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(hold());
  const std::string why = (root ? "somente leitura: " : "sem permissão de escrita: ") + remote.string();
  EXPECT_EQ(env.engine->failures.find("s1"), why);
  EXPECT_EQ(status_of(*env.engine).detail, "Espaço s1: " + why);
}

// One file that fails fails alone: the others go on, in that round and the
// later ones, the listings stay (a deletion confirmed here is not undone by
// a new baseline), and the file is named until it syncs.
TEST(Round, OneFailingFileFailsAloneAndIsNamedUntilItSyncs) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  // An encrypted remote: names grow, and one of 200 bytes no longer fits.
  const fs::path store = env.tmp.path() / "cofre";
  fs::create_directories(store);
  auto secret = run_rclone("rclone", {"obscure", "segredo"});
  ASSERT_TRUE(secret.ok() && secret->status.success());
  write_text(env.engine->gen_conf, "[cr]\ntype = crypt\nremote = " + store.string() +
                                       "\npassword = " + std::string(trim_white_space(secret->out)) + "\n");
  s.remote = "cr:";
  env.engine->spaces.add(s);
  for (const char* f : {"a.txt", "b.txt"}) write_text(s.local / f, f);
  ASSERT_TRUE(sync_once(*env.engine).ok());

  const std::string longname = std::string(200, 'n') + ".txt";
  write_text(s.local / longname, "longo");
  write_text(s.local / "c.txt", "c");
  Status st = sync_once(*env.engine);
  ASSERT_FALSE(st.ok());
  const std::string named = "Espaço s1: " + longname + ": nome longo demais para o destino";
  EXPECT_EQ(status_of(*env.engine).detail, named);
  EXPECT_EQ(st.error().text(), "rodada com erros: " + named);
  EXPECT_FALSE(env.engine->held.contains("s1"));
  auto listed = [&] {
    auto out = run_rclone("rclone", {"lsf", "-R", "--files-only", "cr:", "--config", env.engine->gen_conf.string()});
    return out.ok() ? out->out : std::string("?");
  };
  EXPECT_EQ(listed(), "a.txt\nb.txt\nc.txt\n");

  // A deletion here waits (the hold is what the space shows meanwhile), is
  // confirmed, and stays done in the rounds after.
  fs::remove(s.local / "b.txt");
  EXPECT_TRUE(sync_once(*env.engine).ok());
  ASSERT_TRUE(env.engine->held.contains("s1"));
  EXPECT_EQ(env.engine->held.find("s1")->deletes, 1u);
  EXPECT_FALSE(sync_space(*env.engine, "s1").ok());
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(sync_once(*env.engine).ok());
    EXPECT_FALSE(env.engine->held.contains("s1"));
    EXPECT_EQ(listed(), "a.txt\nc.txt\n");
    EXPECT_FALSE(fs::exists(s.local / "b.txt"));
    EXPECT_EQ(status_of(*env.engine).detail, named);
  }

  // Renamed to a name that fits, it syncs and nothing is named any more.
  fs::rename(s.local / longname, s.local / "curto.txt");
  ASSERT_TRUE(sync_once(*env.engine).ok()) << status_of(*env.engine).detail.value_or("");
  EXPECT_EQ(listed(), "a.txt\nc.txt\ncurto.txt\n");
  EXPECT_FALSE(env.engine->failures.find("s1"));
  EXPECT_FALSE(fs::exists(s.workdir / "failing.json"));
}

}  // namespace
}  // namespace tovara
