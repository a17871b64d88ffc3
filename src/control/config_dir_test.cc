/*
 * Tests config_dir against an APPDATA value set for each test. It checks where the folder lands,
 * that the folder and any parents made on the way are private, that an opened folder is closed
 * again on the next call, and what an empty, absent, or unusable APPDATA gives.
 */
#include "control/config_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/file_mode.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

using test::mode_of;

TEST(ConfigDir, CreatesThePrivateFolderInAppdata) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("APPDATA", (tmp / "deep" / "appdata").c_str());
  auto dir = config_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tmp / "deep" / "appdata" / "tovara");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  // The parent made on the way is 0700 as well, not only the final folder.
  EXPECT_EQ(mode_of(tmp / "deep"), 0700u);

  // A folder someone else made open is closed again.
  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(config_dir().ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

// An empty APPDATA gives the relative path "tovara", so the folder is made in the working folder.
// The working folder is restored before any assertion, so a failed check cannot leave the process
// in the temporary folder.
TEST(ConfigDir, EmptyAppdataMeansTheWorkingFolder) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("APPDATA", "");
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  auto dir = config_dir();
  bool made = fs::is_directory(tmp / "tovara");
  fs::current_path(old);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->string(), "tovara");
  EXPECT_TRUE(made);
}

TEST(ConfigDir, NoApplicationDataFolder) {
  test::ScopedEnv env;
  env.unset("APPDATA");
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  auto dir = config_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "APPDATA ausente: environment variable not found");
}

// APPDATA names a regular file, so the folder cannot be made, yet the path beneath it is still
// returned. Reporting the failure is left to the write that follows.
TEST(ConfigDir, AFolderThatCannotBeMadeIsNotReportedHere) {
  test::TempDir tmp;
  fs::path file = tmp.write_file("not-a-folder", "x");
  test::ScopedEnv env;
  env.set("APPDATA", file.c_str());
  auto dir = config_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, file / "tovara");
}

}  // namespace
}  // namespace tovara
