#include "sync/bisync_run.h"
#include "sync/nas_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>

#include "platform/captured_stdout_testing.h"
#include "rclone/rclone_output.h"
#include "sync/local_space_testing.h"
#include "sync/preview.h"

namespace tovara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovara::synctest::files_below;
using tovara::synctest::LocalSpaces;
using tovara::synctest::read_text;
using tovara::synctest::write_text;
namespace fs = std::filesystem;

const std::string kRclone = "rclone";

bool has_write_bits(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
}

TEST(BisyncRun, FirstRunBaselinesThenChangesFlowBothWays) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  write_text(s.local / "docs/a.txt", "um");
  write_text(s.local / "b.txt", "dois");

  auto first = run_space(*env.engine, kRclone, s, false);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(read_text(fs::path(s.remote) / "docs/a.txt"), "um");
  EXPECT_EQ(first->changes, 2u);
  EXPECT_TRUE(has_listings(s.workdir));
  EXPECT_EQ(read_text(s.workdir / kRemoteMarker), s.remote);
  EXPECT_EQ(read_text(s.workdir / kLocalMarker), s.local.string());
  EXPECT_TRUE(env.engine->progress.empty());

  write_text(fs::path(s.remote) / "docs/c.txt", "três");
  write_text(s.local / "b.txt", "dois, mudado");
  auto second = run_space(*env.engine, kRclone, s, false);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(read_text(s.local / "docs/c.txt"), "três");
  EXPECT_EQ(read_text(fs::path(s.remote) / "b.txt"), "dois, mudado");
  EXPECT_EQ(second->changes, 2u);
  EXPECT_TRUE(second->conflicts.empty());
}

// A deletion waits for its person; the confirmation lets through exactly
// the deletions its preview showed, whatever their share of the space, and
// holds again when more were made since.
TEST(BisyncRun, ConfirmationLetsThroughExactlyTheDeletionsShown) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  for (int i = 0; i < 10; ++i) write_text(s.local / ("f" + std::to_string(i)), "x");
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());
  const fs::path remote(s.remote);

  for (int i = 0; i < 6; ++i) fs::remove(s.local / ("f" + std::to_string(i)));
  auto waits = run_space(*env.engine, kRclone, s, false);
  ASSERT_TRUE(waits.ok()) << waits.error().text();
  ASSERT_TRUE(waits->needs);
  EXPECT_EQ(waits->needs->kind, HoldKind::kDeletions);
  EXPECT_TRUE(fs::exists(remote / "f0"));
  // Confirmed with nothing shown (a space switched on): it still waits.
  auto unseen = run_space(*env.engine, kRclone, s, true);
  ASSERT_TRUE(unseen.ok());
  EXPECT_TRUE(unseen->needs);
  EXPECT_TRUE(fs::exists(remote / "f0"));

  Hold shown = preview_hold(*env.engine, s, HoldKind::kDeletions);
  EXPECT_EQ(shown.preview.deletes, 6u);
  // One more deletion after the preview: the plan grew, nothing goes.
  fs::remove(s.local / "f6");
  auto grown = run_space(*env.engine, kRclone, s, true, shown);
  ASSERT_TRUE(grown.ok());
  EXPECT_TRUE(grown->needs);
  EXPECT_TRUE(fs::exists(remote / "f0"));
  EXPECT_TRUE(fs::exists(remote / "f6"));

  // As many deletions as shown, but not the ones shown: one file put back,
  // another deleted. Nothing goes.
  Hold swapped_plan = preview_hold(*env.engine, s, HoldKind::kDeletions);
  ASSERT_EQ(swapped_plan.preview.deletes, 7u);
  write_text(s.local / "f0", "x");
  fs::remove(s.local / "f7");
  auto swapped = run_space(*env.engine, kRclone, s, true, swapped_plan);
  ASSERT_TRUE(swapped.ok()) << swapped.error().text();
  EXPECT_TRUE(swapped->needs);
  EXPECT_TRUE(fs::exists(remote / "f7"));

  // 7 of 10 (f1 to f7), past any share a deletion allowance would give,
  // and f0 back.
  Hold again = preview_hold(*env.engine, s, HoldKind::kDeletions);
  EXPECT_EQ(again.preview.deletes, 7u);
  auto confirmed = run_space(*env.engine, kRclone, s, true, again);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
  EXPECT_FALSE(confirmed->needs);
  EXPECT_EQ(confirmed->changes, 8u);
  EXPECT_EQ(files_below(remote), (std::vector<std::string>{"f0", "f8", "f9"}));
}

// A failure that nothing explains carries rclone's own reason first (what
// the window shows), then the tail of its output, without colours.
TEST(BisyncRun, FailureTextIsClean) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  s.remote = "sem-remoto:pasta";
  write_text(s.local / "x", "x");
  auto failed = run_space(*env.engine, kRclone, s, false);
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().text();
  EXPECT_THAT(text, HasSubstr("bisync [s1] falhou: exit code: "));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  ASSERT_EQ(failed.error().chain().size(), 2u);
  EXPECT_THAT(failed.error().outermost(), HasSubstr("sem-remoto"));
}

TEST(BisyncRun, ChangesOnBothSidesShowAsConflicts) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  write_text(s.local / "nota.txt", "base");
  write_text(s.local / "outra.txt", "fica");  // bisync refuses a run where every file changed
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());
  write_text(s.local / "nota.txt", "daqui");
  write_text(fs::path(s.remote) / "nota.txt", "de lá, mais longo");
  auto run = run_space(*env.engine, kRclone, s, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_EQ(run->conflicts.size(), 1u) << ::testing::PrintToString(run->conflicts);
  EXPECT_EQ(run->conflicts[0].rfind("[s1] ", 0), 0u) << run->conflicts[0];
  EXPECT_TRUE(run->conflicts[0].ends_with("- nota.txt")) << run->conflicts[0];
  EXPECT_THAT(run->conflicts[0], Not(HasSubstr("\x1b")));
  EXPECT_TRUE(fs::exists(s.local / "nota.txt.conflict1"));
  EXPECT_TRUE(fs::exists(fs::path(s.remote) / "nota.txt.conflict2"));
}

TEST(BisyncRun, ScopeGateStopsRepositoriesAndUnlistableFolders) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  write_text(s.local / "proj/.git/HEAD", "ref");
  auto gated = run_space(*env.engine, kRclone, s, false);
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(gated.error().text(), "GATE[s1]: .git no escopo (proj/.git/HEAD) — abortado");
  EXPECT_FALSE(fs::exists(fs::path(s.remote) / "proj"));
  EXPECT_FALSE(has_listings(s.workdir));

  // A local folder that rclone cannot list is no empty scope.
  ActiveSpace gone = env.space("s2");
  fs::remove_all(gone.local);
  auto failed = run_space(*env.engine, kRclone, gone, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().outermost(), "GATE[s2]: não foi possível listar a pasta local — abortado");
  EXPECT_THAT(failed.error().text(), HasSubstr("rclone lsf (gate): exit code: 3"));
  EXPECT_THAT(failed.error().text(), HasSubstr("directory not found"));
}

TEST(BisyncRun, GateListingRules) {
  struct Case {
    std::string line;
    std::string error;  // empty: passes
  } cases[] = {
      {".git", "GATE[s]: .git no escopo (.git) — abortado"},
      {".gitignore", ""},
      {".git/config", "GATE[s]: .git no escopo (.git/config) — abortado"},
      {"a\\.git\\HEAD", "GATE[s]: .git no escopo (a\\.git\\HEAD) — abortado"},
      {"sub/.git", ""},
      {".secrets/k", "GATE[s]: .secrets no escopo (.secrets/k) — abortado"},
      {"a/.secrets/k", "GATE[s]: .secrets no escopo (a/.secrets/k) — abortado"},
      {".secrets", ""},
      {"x.secrets/y", ""},
  };
  for (const auto& c : cases) {
    auto r = judge_gate_listing("ok.txt\n" + c.line + "\n", "s");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.line;
      EXPECT_EQ(*r, 2u);
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(*judge_gate_listing("", "s"), 0u);
  EXPECT_EQ(*judge_gate_listing("a\n\nb", "s"), 3u);
}

TEST(BisyncRun, NewRemoteOrNewLocalFolderReBaselines) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  write_text(s.local / "a.txt", "a");
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());
  write_text(s.workdir / "old.lst-err", "junk");

  // Another remote: the old listings go, the marker names the new remote.
  s.remote = (env.tmp.path() / "nas/other").string();
  s.nas_path = s.remote;
  auto moved = run_space(*env.engine, kRclone, s, false);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(read_text(fs::path(s.remote) / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(s.workdir / "old.lst-err"));
  EXPECT_EQ(read_text(s.workdir / kRemoteMarker), s.remote);

  // Another local folder: a new baseline too (rclone names its listings
  // after both paths and would not find prior ones).
  s.local = env.tmp.path() / "elsewhere";
  write_text(s.local / "b.txt", "b");
  auto relocated = run_space(*env.engine, kRclone, s, false);
  ASSERT_TRUE(relocated.ok()) << relocated.error().text();
  EXPECT_EQ(read_text(s.local / "a.txt"), "a");
  EXPECT_EQ(read_text(fs::path(s.remote) / "b.txt"), "b");
  EXPECT_TRUE(run_space(*env.engine, kRclone, s, false).ok());
}

TEST(BisyncRun, MarkerTrimmedAndStaleLocksRemoved) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  write_text(s.local / "a.txt", "a");
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());
  write_text(s.workdir / kRemoteMarker, s.remote + "\n  ");
  // A lock file left by a run that was killed.
  std::string lck;
  for (const auto& e : fs::directory_iterator(s.workdir))
    if (e.path().extension() == ".lst") lck = e.path().string();
  ASSERT_FALSE(lck.empty());
  write_text(lck.substr(0, lck.size() - 4) + ".lck", "{\"Session\":\"x\",\"PID\":\"1\"}");
  auto run = run_space(*env.engine, kRclone, s, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->changes, 0u);
}

// The name a run leaves in the working folder is the space's name for
// this device once the service no longer lists it; a marker that says
// nothing readable is no name.
TEST(BisyncRun, TheNameMarkerKeepsTheSpacesName) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  EXPECT_EQ(kept_space_name(*env.engine, "s1"), std::nullopt);  // never run here
  fs::create_directories(s.workdir);
  ASSERT_TRUE(check_markers(s).ok());
  EXPECT_EQ(kept_space_name(*env.engine, "s1"), "Espaço s1");
  for (const char* unreadable : {"", "nome \xff"}) {
    write_text(s.workdir / kNameMarker, unreadable);
    EXPECT_EQ(kept_space_name(*env.engine, "s1"), std::nullopt) << unreadable;
  }
}

// A marker that cannot be written stops the run before rclone: a run without
// its marker would have the next one drop the listings again.
TEST(BisyncRun, AMarkerThatCannotBeWrittenStopsTheRun) {
  for (const char* marker : {kRemoteMarker, kLocalMarker}) {
    SCOPED_TRACE(marker);
    LocalSpaces env;
    ActiveSpace s = env.space("s1");
    write_text(s.local / "a.txt", "a");
    fs::create_directories(s.workdir / marker / "ocupado");  // a folder in its place
    auto run = run_space(*env.engine, kRclone, s, false);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().outermost(), "gravar marcador " + (s.workdir / marker).string());
    EXPECT_FALSE(fs::exists(fs::path(s.remote) / "a.txt"));
  }
}

TEST(BisyncRun, PathsEndingInABlankKeepTheirBaseline) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  s.local = env.tmp.path() / "pasta ";
  s.remote = (env.tmp.path() / "nas/remoto ").string();
  s.nas_path = s.remote;
  write_text(s.local / "a.txt", "a");
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());
  write_text(s.workdir / "sonda.lst-x", "");
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());
  EXPECT_TRUE(fs::exists(s.workdir / "sonda.lst-x"));  // no new baseline
}

TEST(BisyncRun, HasListingsLooksForTheExactExtension) {
  LocalSpaces env;
  fs::path wd = env.tmp.path() / "wd";
  EXPECT_FALSE(has_listings(wd));
  write_text(wd / "x.lst-new", "");
  write_text(wd / ".lst", "");
  EXPECT_FALSE(has_listings(wd));
  write_text(wd / "x.path1.lst", "");
  EXPECT_TRUE(has_listings(wd));
}

TEST(BisyncRun, ReadOnlyEntriesAreLiftedForTheRunAndAppliedAgain) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  write_text(s.local / "held/a.txt", "a");
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());

  fs::path held = s.local / "held";
  ASSERT_TRUE(synctest::deny_write(*env.engine, held).ok());
  {
    MutexLock tools(env.engine->read_only.tool_mutex());
    env.engine->read_only.add("s1::held", held);
  }
  ASSERT_FALSE(has_write_bits(held / "a.txt"));
  write_text(fs::path(s.remote) / "held/b.txt", "b");
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());
  EXPECT_EQ(read_text(held / "b.txt"), "b");
  EXPECT_FALSE(has_write_bits(held));
  EXPECT_FALSE(has_write_bits(held / "b.txt"));

  // A spawn failure also puts the entries back and leaves no progress.
  auto bad = run_space(*env.engine, "/nonexistent/rclone", s, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().outermost(), "spawn rclone bisync");
  EXPECT_FALSE(has_write_bits(held));
  EXPECT_TRUE(env.engine->progress.empty());
  synctest::remove_deny(*env.engine, held);
}

// A run and its dry run take the same paths, filters and re-baseline
// flags: the preview is what the run would do.
TEST(BisyncRun, RunAndDryRunShareTheirArguments) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  auto has = [](const std::vector<std::string>& args, const std::vector<std::string>& part) {
    return std::search(args.begin(), args.end(), part.begin(), part.end()) != args.end();
  };
  const std::vector<std::string> resync = {"--resync", "--resync-mode", "newer"};
  const std::vector<std::string> marker = {"--filter", "+ /.tovara-vazio"};

  BisyncTuning run;
  run.filters = run_filters(FailingFiles::load(s.workdir));
  auto plain = bisync_args(s, run, /*baseline=*/true);
  EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 5),
            (std::vector<std::string>{"bisync", s.local.string(), s.remote, "--filter-from", s.filter_file.string()}));
  EXPECT_TRUE(has(plain, {"--max-delete", "0"}));
  EXPECT_TRUE(has(plain, marker));
  EXPECT_TRUE(has(plain, {"--filter", "- /.tovara-sonda-*/**"}));  // a NAS probe's leftovers
  EXPECT_FALSE(has(plain, resync));
  EXPECT_FALSE(has(plain, {"--force"}));
  EXPECT_EQ(plain.back(), "--stats-one-line");
  run.force = true;
  EXPECT_TRUE(has(bisync_args(s, run, /*baseline=*/false), resync));
  EXPECT_TRUE(has(bisync_args(s, run, /*baseline=*/true), {"--force"}));

  // A file set aside is left out of both.
  write_text(s.workdir / "failing.json",
             R"([{"path":"a*b.txt","reason":"x","stamp":"","since":)" + std::to_string(std::time(nullptr)) + "}]");
  FailingFiles failing = FailingFiles::load(s.workdir);
  ASSERT_EQ(failing.size(), 1u);
  run.filters = run_filters(failing);
  EXPECT_TRUE(has(bisync_args(s, run, true), {"--exclude", "/a\\*b.txt"}));
  for (bool first : {true, false}) {
    auto dry = preview_args(s, first);
    EXPECT_TRUE(has(dry, {"--dry-run", "--force"}));
    EXPECT_TRUE(has(dry, marker));
    EXPECT_TRUE(has(dry, {"--exclude", "/a\\*b.txt"}));
    EXPECT_EQ(has(dry, resync), first);
    EXPECT_FALSE(has(dry, {"--max-delete"}));
  }

  // A NAS folder that keeps times to 2 s: both compare with that window.
  NasProperties coarse;
  coarse.folder = s.nas_path;
  coarse.times = NasTimes::kCoarse;
  coarse.time_window = 2;
  ASSERT_TRUE(remember_nas_properties(s.workdir, coarse).ok());
  run.compare = nas_compare_args(coarse, s.encrypted);
  EXPECT_TRUE(has(bisync_args(s, run, true), {"--modify-window", "2s"}));
  for (bool first : {true, false}) EXPECT_TRUE(has(preview_args(s, first), {"--modify-window", "2s"}));
}

// A preview counts what the run would do: one deleted file in a space with
// folders is one deletion, not one per folder.
TEST(BisyncRun, PreviewCountsOneDeletionPerDeletedFileAmongFolders) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  for (const char* f : {"a/1.txt", "a/b/2.txt", "c/3.txt", "c/d/e/4.txt", "5.txt"}) write_text(s.local / f, "x");
  ASSERT_TRUE(run_space(*env.engine, kRclone, s, false).ok());

  fs::remove(s.local / "c/d/e/4.txt");
  Preview p = preview_space(*env.engine, s);
  EXPECT_FALSE(p.error) << *p.error;
  EXPECT_FALSE(p.first);
  EXPECT_EQ(p.deletes, 1u);
  EXPECT_EQ(p.to_remote, 0u);
  EXPECT_EQ(p.to_local, 0u);
}

// A run without listings (a device that already holds older copies, a
// changed remote, listings lost) never replaces a newer copy with an older
// one, on either side.
TEST(BisyncRun, ReBaselineKeepsTheNewerCopyOnEitherSide) {
  LocalSpaces env;
  ActiveSpace s = env.space("s1");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  write_text(s.local / "editado-la.txt", "antigo daqui");
  fs::last_write_time(s.local / "editado-la.txt", old_time);
  write_text(fs::path(s.remote) / "editado-la.txt", "novo de lá");
  write_text(s.local / "editado-aqui.txt", "novo daqui");
  write_text(fs::path(s.remote) / "editado-aqui.txt", "antigo de lá");
  fs::last_write_time(fs::path(s.remote) / "editado-aqui.txt", old_time);

  write_text(s.local / "igual.txt", "igual");
  write_text(fs::path(s.remote) / "igual.txt", "igual");

  auto run = run_space(*env.engine, kRclone, s, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The newer copy keeps the name; the other one is kept beside it, on
  // both sides, and counts as a conflict. Equal copies are no conflict.
  for (const fs::path& side : {s.local, fs::path(s.remote)}) {
    EXPECT_EQ(read_text(side / "editado-la.txt"), "novo de lá") << side;
    EXPECT_EQ(read_text(side / "editado-la.txt.conflict1"), "antigo daqui") << side;
    EXPECT_EQ(read_text(side / "editado-aqui.txt"), "novo daqui") << side;
    EXPECT_EQ(read_text(side / "editado-aqui.txt.conflict1"), "antigo de lá") << side;
    EXPECT_FALSE(fs::exists(side / "igual.txt.conflict1")) << side;
  }
  EXPECT_EQ(run->conflicts.size(), 2u) << ::testing::PrintToString(run->conflicts);
}

// The rclone commands of a first baseline: what the program can see for
// itself (the local folder, a NAS folder) it does not ask rclone, and what
// it cannot, it still does. The gate's refusals and the re-baseline's
// comparison stay where they can matter.
// The gate's line names what it counted as the files in scope, whether
// the walk or rclone's listing cleared them.
TEST(BisyncRun, TheGateCountsTheFilesInScope) {
  LocalSpaces env;
  struct Case {
    const char* name;
    std::function<void(ActiveSpace&)> setup;
  } cases[] = {
      {"cleared by the walk",
       [](ActiveSpace& s) {
         write_text(s.local / "a.txt", "a");
         write_text(s.local / "b/c.txt", "c");
       }},
      {"cleared by rclone's listing",
       [](ActiveSpace& s) {
         write_text(s.local / "a.txt", "a");
         write_text(s.local / "b/c.txt", "c");
         write_text(s.local / "proj/.git/HEAD", "ref");
         write_text(s.filter_file, "- .git/**\n");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveSpace s = env.space("g" + std::to_string(++n));
    c.setup(s);
    std::string log;
    {
      test::CapturedStdout out;
      auto run = run_space(*env.engine, kRclone, s, false);
      log = strip_escapes(out.text());  // the terminal's colours
      ASSERT_TRUE(run.ok()) << run.error().text();
    }
    EXPECT_THAT(log, HasSubstr("gate OK; baseline"));
    EXPECT_THAT(log, HasSubstr("in_scope=2"));
    EXPECT_THAT(log, Not(HasSubstr("files=")));
  }
}

TEST(BisyncRun, FirstBaselineStartsOnlyTheRcloneItNeeds) {
  LocalSpaces env;
  const fs::path log = env.tmp.path() / "rclone.log";
  // The real rclone, each command's name written down first.
  const fs::path rclone = env.tmp.path() / "rclone-logged";
  write_text(rclone, "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexec rclone \"$@\"\n");
  fs::permissions(rclone, fs::perms::owner_all);

  struct Case {
    const char* name;
    std::function<void(ActiveSpace&)> setup;
    std::string commands;
  } cases[] = {
      {"files here, the NAS folder empty", [](ActiveSpace& s) { write_text(s.local / "a/b.txt", "b"); }, "bisync\n"},
      {"nothing here, files at the NAS", [](ActiveSpace& s) { write_text(fs::path(s.remote) / "a.txt", "a"); },
       "bisync\n"},
      {"files on both sides",
       [](ActiveSpace& s) {
         write_text(s.local / "a.txt", "daqui");
         write_text(fs::path(s.remote) / "a.txt", "de lá, mais antigo");
         fs::last_write_time(fs::path(s.remote) / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
       },
       "check\nlsjson\nlsjson\ncopyto\ncopyto\nbisync\n"},
      {"a repository the filters leave out",
       [](ActiveSpace& s) {
         write_text(s.local / "proj/.git/HEAD", "ref");
         write_text(s.local / "proj/main.c", "int main;");
         write_text(s.filter_file, "- .git/**\n");
       },
       "lsf\nbisync\n"},
      // Two lines of a listing, the second one ".git" (rclone writes the
      // break as another character): rclone's listing judges it.
      {"a name with a line break", [](ActiveSpace& s) { write_text(s.local / "x\n.git", "x"); }, "lsf\nbisync\n"},
      {"a remote that is no NAS folder",
       [](ActiveSpace& s) {
         s.backend_kind = "r2";
         write_text(s.local / "a.txt", "a");
       },
       "mkdir\ncheck\nbisync\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveSpace s = env.space("s" + std::to_string(++n));
    c.setup(s);
    fs::remove(log);
    auto run = run_space(*env.engine, rclone.string(), s, false);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(read_text(log), c.commands);
  }
}

}  // namespace
}  // namespace tovara

namespace tovara {
namespace {

namespace fs = std::filesystem;

// An rclone that writes a line of invalid UTF-8 and then far more than a
// pipe holds to its standard error: the run reads on to the end, so the
// child never blocks and the lines after the bad one still count.
TEST(BisyncRun, ReadsStandardErrorToTheEndWhateverItHolds) {
  synctest::LocalSpaces env;
  ActiveSpace s = env.space("s1");
  synctest::write_baseline(s.workdir);
  synctest::write_text(s.workdir / kRemoteMarker, s.remote);
  synctest::write_text(s.workdir / kLocalMarker, s.local.string());
  fs::path fake = env.tmp.path() / "fake-rclone";
  synctest::write_text(
      fake,
      "#!/bin/sh\n"
      "printf 'a\\377\\376b: Copied (new)\\n' >&2\n"
      "i=0; while [ $i -lt 4000 ]; do\n"
      "  echo \"2026/12/16 06:00:00 INFO  : enchendo o pipe $i ........................................\" >&2\n"
      "  i=$((i+1)); done\n"
      "echo 'f: Copied (new)' >&2\n"
      "echo 'g: Deleted'\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto run = run_space(*env.engine, fake.string(), s, false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->changes, 3u);
}

}  // namespace
}  // namespace tovara

namespace tovara {
namespace {

// Progress is live while rclone runs, read from the one-line statistics
// that --stats-one-line prints without a "Transferred:" label, and gone
// once the run ends.
TEST(BisyncRun, ProgressIsLiveDuringTheRun) {
  synctest::LocalSpaces env;
  ActiveSpace s = env.space("s1");
  synctest::write_baseline(s.workdir);
  synctest::write_text(s.workdir / kRemoteMarker, s.remote);
  synctest::write_text(s.workdir / kLocalMarker, s.local.string());
  std::filesystem::path go = env.tmp.path() / "go";
  std::filesystem::path fake = env.tmp.path() / "fake-rclone";
  synctest::write_text(fake,
                       "#!/bin/sh\n"
                       "printf '2026/12/16 06:14:51 INFO  : a.txt: \\033[32mCopied\\033[0m (new)\\n' >&2\n"
                       "echo '2026/12/16 06:14:51 INFO  : b.txt: Copied (new)' >&2\n"
                       "echo '2026/12/16 06:14:52 INFO  :     1.027 MiB / 2.861 MiB, 36%, 0 B/s, ETA -' >&2\n"
                       "while [ ! -e '" +
                           go.string() + "' ]; do sleep 0.05; done\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);

  std::optional<Result<RunOutcome>> result;
  std::thread run([&] { result.emplace(run_space(*env.engine, fake.string(), s, false)); });
  std::optional<Progress> seen;
  for (int i = 0; i < 400 && !seen; ++i) {
    if (auto p = env.engine->progress.find("s1"); p && p->pct == 36) seen = p;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  synctest::write_text(go, "");
  run.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->files, 2u);
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ((*result)->changes, 2u);
  EXPECT_TRUE(env.engine->progress.empty());
}

}  // namespace
}  // namespace tovara
