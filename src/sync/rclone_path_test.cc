/*
 * Tests rclone_path and find_rclone against real files and environment variables. An engine keeps
 * the first location a search finds, and a failed search keeps nothing. A probe record written
 * under kProbeCacheName in the data folder lets a fresh engine skip running `rclone version`, but
 * only while the probed file, the readable record and its version header all still match.
 * RecordingRcloneOnPath puts a logging shell script named rclone alone on PATH, so the number of
 * probes is read from its log. locate_with_fresh_engine builds a new engine for each call, so only
 * the record on disk can carry a verdict between calls.
 */
#include "sync/rclone_path.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rclone/rclone_locate.h"
#include "support/rclone_on_path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/engine.h"

namespace tovara {
namespace {

using test::BrokenRcloneOnPath;
using test::TempDir;

TEST(RclonePath, KeepsTheFirstLocationFound) {
  TempDir dir("tovara-rclone-path-");
  EngineParts parts;
  parts.app_dir = dir.path() / "app";
  parts.device_token = [] { return std::optional<std::string>(); };
  Engine engine(std::move(parts));
  {
    BrokenRcloneOnPath broken;
    test::ScopedEnv env;
    env.unset("TOVARA_RCLONE");
    env.unset("LOCALAPPDATA");
    // With TOVARA_RCLONE and LOCALAPPDATA unset the search fails here, and that failure must leave
    // engine.rclone without a kept value, so the next call searches again.
    EXPECT_FALSE(rclone_path(engine).ok());
    EXPECT_FALSE(engine.rclone.kept().has_value());  // nothing kept after a failure
  }
  // An empty file is enough: the value of TOVARA_RCLONE comes back as the location here.
  auto first = dir.write_file("primeiro/rclone", "");
  {
    test::ScopedEnv env;
    env.set("TOVARA_RCLONE", first.string());
    EXPECT_EQ(rclone_path(engine).value_or(""), first.string());
  }
  test::ScopedEnv env;
  env.unset("TOVARA_RCLONE");
  EXPECT_EQ(rclone_path(engine).value_or(""), first.string());
  // The direct search gives another answer than the engine's, so the engine's answer on the line
  // above comes from what it kept, not from a new search.
  EXPECT_EQ(find_rclone().value_or(""), "rclone");  // the search itself keeps nothing
}

// A search path holding only an "rclone" script that records each call in
// a log and exits with `status`.
struct RecordingRcloneOnPath {
  TempDir dir{"tovara-probe-path-"};
  test::ScopedEnv path;
  std::filesystem::path script = dir.path() / "bin" / "rclone";
  std::filesystem::path calls = dir.path() / "calls";
  // The script is written before PATH is pointed at its bin folder, so the search sees no other
  // rclone.
  explicit RecordingRcloneOnPath(int status = 0) {
    write(status, "");
    path.set("PATH", script.parent_path().string());
  }
  // The script appends its arguments as one line to `calls`, runs the optional comment line,
  // prints a version line and exits with `status`. A different comment changes the file's content
  // and size.
  void write(int status, const std::string& comment) {
    dir.write_file("bin/rclone", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n" + comment +
                                     "echo 'rclone v1.75.2'\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  // One log line per call, so this is the number of times the script ran; a log not yet written
  // counts 0.
  int count() const {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

// Engines in one data folder, as consecutive one-shot runs are.
std::string locate_with_fresh_engine(const std::filesystem::path& app_dir) {
  EngineParts parts;
  parts.app_dir = app_dir;
  parts.device_token = [] { return std::optional<std::string>(); };
  Engine engine(std::move(parts));
  return rclone_path(engine).value_or("");
}

TEST(RclonePath, RemembersTheProbeOfTheSameFileAcrossEngines) {
  test::ScopedEnv env;
  env.unset("TOVARA_RCLONE");
  env.unset("LOCALAPPDATA");
  struct Case {
    const char* name;
    std::function<void(RecordingRcloneOnPath&, const std::filesystem::path& cache)> change;
    bool probes;
  };
  // Each case runs one search (one call), then changes the script or the record, then searches
  // again with a fresh engine. `probes` says whether that second search must run the script again.
  const std::vector<Case> cases = {
      {"nothing changed", [](auto&, auto&) {}, false},
      {"the file rewritten", [](auto& r, auto&) { r.write(0, "# nova versão\n"); }, true},
      {"the file replaced by another of the same size",
       [](auto& r, auto&) {
         // Same content and size under the same name, but a new file put in place by the rename.
         auto other = r.dir.path() / "outro";
         std::filesystem::copy_file(r.script, other);
         std::filesystem::rename(other, r.script);
       },
       true},
      {"only its modification time",
       [](auto& r, auto&) {
         // Only the modification time moves; the content stays byte for byte.
         std::filesystem::last_write_time(r.script, std::filesystem::last_write_time(r.script) - std::chrono::hours(1));
       },
       true},
      {"the record missing", [](auto&, auto& cache) { std::filesystem::remove(cache); }, true},
      {"the record unreadable",
       [](auto&, auto& cache) {
         std::filesystem::remove(cache);
         // A folder now stands where the record was, so the path exists but cannot be read as a
         // file.
         std::filesystem::create_directory(cache);
       },
       true},
      {"the record holding something else", [](auto&, auto& cache) { std::ofstream(cache) << "x"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script and a new data folder for each case, so the call count starts from zero.
    RecordingRcloneOnPath rclone;
    TempDir app("tovara-probe-app-");
    const auto cache = app.path() / kProbeCacheName;
    EXPECT_EQ(locate_with_fresh_engine(app.path()), "rclone");
    EXPECT_EQ(rclone.count(), 1);
    c.change(rclone, cache);
    EXPECT_EQ(locate_with_fresh_engine(app.path()), "rclone");
    EXPECT_EQ(rclone.count(), c.probes ? 2 : 1);
  }
}

TEST(RclonePath, AFailedProbeIsNotRemembered) {
  test::ScopedEnv env;
  env.unset("TOVARA_RCLONE");
  env.unset("LOCALAPPDATA");
  // Exit status 3 makes `rclone version` fail, so every search here fails and runs the script.
  RecordingRcloneOnPath rclone(/*status=*/3);
  TempDir app("tovara-probe-app-");
  EXPECT_EQ(locate_with_fresh_engine(app.path()), "");
  EXPECT_FALSE(std::filesystem::exists(app.path() / kProbeCacheName));
  EXPECT_EQ(locate_with_fresh_engine(app.path()), "");
  EXPECT_EQ(rclone.count(), 2);
  // Once it answers, the verdict is kept, privately; the direct search
  // still probes at every call.
  rclone.write(0, "");
  EXPECT_EQ(locate_with_fresh_engine(app.path()), "rclone");
  EXPECT_EQ(locate_with_fresh_engine(app.path()), "rclone");
  // Three calls, not four: the second successful search took the verdict from the record.
  EXPECT_EQ(rclone.count(), 3);
  struct stat st;
  ASSERT_EQ(::stat((app.path() / kProbeCacheName).c_str(), &st), 0);
  // The record is kept readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(find_rclone().value_or(""), "rclone");
  // find_rclone ignores the record and runs the script again.
  EXPECT_EQ(rclone.count(), 4);
}

// A probe recorded before the version was compared vouches for nothing,
// even for the very same file.
TEST(RclonePath, AnOlderRecordOfTheProbeIsProbedAgain) {
  test::ScopedEnv env;
  env.unset("TOVARA_RCLONE");
  env.unset("LOCALAPPDATA");
  TempDir dir("tovara-probe-old-");
  // The answer comes from another file, so the probed file stays the same.
  auto version = dir.write_file("version", "echo 'rclone v1.75.2'\n");
  auto script = dir.write_file("bin/rclone", "#!/bin/sh\n. '" + version.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  test::ScopedEnv path;
  path.set("PATH", script.parent_path().string());
  TempDir app("tovara-probe-app-");
  EXPECT_EQ(locate_with_fresh_engine(app.path()), "rclone");
  const auto cache = app.path() / kProbeCacheName;
  std::string kept = test::read_file(cache);
  // A record written now starts with the "rclone version >= 1.66 ok" header line.
  ASSERT_EQ(kept.rfind("rclone version >= 1.66 ok\n", 0), 0u) << kept;
  // The record as it was written before; the file it names now answers 1.60.
  std::ofstream(cache, std::ios::trunc) << "rclone version ok\n" << kept.substr(kept.find('\n') + 1);
  // The header is swapped back to the older form while the script file stays unchanged, and the
  // script now answers 1.60.1-DEV. An empty result shows the old record was not trusted and the
  // new probe failed.
  std::ofstream(version, std::ios::trunc) << "echo 'rclone v1.60.1-DEV'\n";
  EXPECT_EQ(locate_with_fresh_engine(app.path()), "");
}

}  // namespace
}  // namespace tovara
