// Runs that meet what rclone said in a recorded run: what the run makes of
// a storage that fails, and the one way a failed rclone command is told,
// without a disk that fills up or a share that turns read-only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rclone/rclone_output_testing.h"
#include "rclone/scripted_rclone_testing.h"
#include "sync/baseline.h"
#include "sync/bisync_run.h"
#include "sync/local_space_testing.h"
#include "sync/preview.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;
using rclonetest::exit_code;
using rclonetest::fixture;
using rclonetest::ScriptedRclone;
using synctest::write_text;

EngineParts with_runner(std::shared_ptr<RcloneRunner> runner) {
  EngineParts parts;
  parts.runner = std::move(runner);
  return parts;
}

// An engine whose rclone is `rclone`, and its space "s1" with the
// baseline of an earlier run.
struct RecordedSpace {
  std::shared_ptr<ScriptedRclone> rclone = std::make_shared<ScriptedRclone>();
  synctest::LocalSpaces env{with_runner(rclone)};
  ActiveSpace s = env.space("s1");

  RecordedSpace() {
    synctest::write_baseline(s.workdir);
    write_text(s.workdir / kRemoteMarker, s.remote);
    write_text(s.workdir / kLocalMarker, s.local.string());
  }
  Result<RunOutcome> run() { return run_space(*env.engine, "rclone", s, false); }
};

// A storage that refuses a write fails the run at once, naming the side:
// no pass more, nothing held, and the folders' modes and progress as they
// were.
TEST(RecordedRun, AStorageThatRefusesWritesFailsTheRunNamingItsSide) {
  struct Case {
    const char* recording;
    const char* prefix;
    bool remote;
  } cases[] = {
      {"bisync_local_disk_full.txt", kNoSpacePrefix, false},
      {"bisync_remote_read_only_mount.txt", kReadOnlyPrefix, true},
      {"bisync_remote_not_writable.txt", kNotWritablePrefix, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recording);
    RecordedSpace space;
    space.rclone->on({"bisync"}, exit_code(7), fixture(c.recording));
    auto run = space.run();
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().text(), std::string(c.prefix) + (c.remote ? space.s.remote : space.s.local.string()));
    EXPECT_EQ(space.rclone->command_names(), "bisync\n");
    EXPECT_TRUE(space.env.engine->progress.empty());
  }
}

// Every command that quotes a failed rclone tells its exit status, then
// the lines it quotes, last first.
TEST(RecordedRun, AFailedRcloneIsToldByItsStatusThenItsLastLines) {
  const std::string error_line = "2026/12/16 10:12:50 ERROR : a.txt: sem acesso\n";
  const std::string notice_line = "2026/12/16 10:12:50 NOTICE: Bisync aborted. Please try again.\n";
  struct Case {
    const char* what;
    std::function<void(RecordedSpace&)> setup;
    std::function<std::string(RecordedSpace&)> told;
    std::string want;
  };
  // A first baseline that finds a file on both sides, differing.
  auto differing_copies = [](RecordedSpace& r) {
    drop_listings(r.s.workdir);
    write_text(r.s.local / "a.txt", "daqui");
    write_text(fs::path(r.s.remote) / "a.txt", "de lá");
    r.rclone->on({"check"}, exit_code(1), "", "* a.txt\n");
  };
  // Each case's space is in a temporary folder of its own: its folders are
  // put in when the text is compared.
  struct Dirs {
    std::string local, remote;
  } space_dirs{"{local}", "{remote}"};
  auto with_dirs = [](std::string text, const RecordedSpace& r) {
    for (auto [name, dir] :
         {std::pair<std::string, std::string>{"{local}", r.s.local.string()}, {"{remote}", r.s.remote}})
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), dir);
    return text;
  };
  auto run_error = [](RecordedSpace& r) {
    auto run = r.run();
    return run.ok() ? std::string("ok") : run.error().text();
  };
  const std::vector<Case> cases = {
      {"a run", [&](RecordedSpace& r) { r.rclone->on({"bisync"}, exit_code(2), error_line + notice_line); },
       // rclone's own reason first, as the window shows it.
       run_error,
       "a.txt: sem acesso: bisync [s1] falhou: exit code: 2 — Bisync aborted. Please try again. | a.txt: sem acesso"},
      {"the listing of a first baseline's gate",
       [&](RecordedSpace& r) {
         drop_listings(r.s.workdir);
         write_text(r.s.local / "x\n.git", "x");
         r.rclone->on({"lsf"}, exit_code(3), "primeira\nsegunda\nterceira\n");
       },
       run_error,
       "GATE[s1]: não foi possível listar a pasta local — abortado: rclone lsf (gate): exit code: 3 — terceira | "
       "segunda"},
      // Nothing quoted, no dash left hanging after the status.
      {"a command that wrote nothing",
       [&](RecordedSpace& r) {
         drop_listings(r.s.workdir);
         write_text(r.s.local / "x\n.git", "x");
         r.rclone->on({"lsf"}, exit_code(3));
       },
       run_error, "GATE[s1]: não foi possível listar a pasta local — abortado: rclone lsf (gate): exit code: 3"},
      {"a listing of a new baseline's comparison",
       [&](RecordedSpace& r) {
         differing_copies(r);
         r.rclone->on({"lsjson"}, exit_code(3), "nada\n" + error_line);
       },
       run_error,
       std::string("comparar os lados antes da nova linha de base: rclone lsjson ") + space_dirs.local +
           ": exit code: 3 — " + error_line.substr(0, error_line.size() - 1)},
      {"a copy of a new baseline's comparison",
       [&](RecordedSpace& r) {
         differing_copies(r);
         r.rclone->on({"lsjson"}, exit_code(0), "", R"([{"Path":"a.txt","ModTime":"2026-12-16T21:48:22Z"}])")
             .on({"lsjson"}, exit_code(0), "", R"([{"Path":"a.txt","ModTime":"2026-12-16T20:48:22Z"}])")
             .on({"copyto"}, exit_code(1), error_line);
       },
       run_error,
       "comparar os lados antes da nova linha de base: rclone copyto " + space_dirs.remote + "/a.txt " +
           space_dirs.local + "/a.txt.conflict1: exit code: 1 — " + error_line.substr(0, error_line.size() - 1)},
      {"a dry run that counted nothing", [&](RecordedSpace& r) { r.rclone->on({"bisync"}, exit_code(2), error_line); },
       [](RecordedSpace& r) { return preview_space(*r.env.engine, r.s).error.value_or("no error"); },
       "dry-run: exit code: 2 — a.txt: sem acesso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedSpace space;
    c.setup(space);
    EXPECT_EQ(c.told(space), with_dirs(c.want, space));
  }
}

}  // namespace
}  // namespace tovara
