/*
 * Checks where the store's folder lands for each state of the environment. It also checks that the
 * folder and its missing parents are made private, and that a store is located once and made once
 * across its copies.
 */
#include "control/local_store.h"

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

TEST(LocalStore, CreatesThePrivateFolderInAppdata) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("APPDATA", (tmp / "deep" / "appdata").c_str());
  auto dir = LocalStore::from_environment().dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tmp / "deep" / "appdata" / "tovara");
  EXPECT_TRUE(fs::is_directory(*dir));
  // The parent made on the way is private too.
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "deep"), 0700u);

  // A folder someone else made open is closed again by the next store.
  ::chmod(dir->c_str(), 0755);
  // A fresh store has made nothing yet, so its dir() call closes the folder again.
  ASSERT_TRUE(LocalStore::from_environment().dir().ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(LocalStore, EmptyAppdataMeansTheWorkingFolder) {
  test::TempDir tmp;
  test::ScopedEnv env;
  // An empty APPDATA yields the relative folder "tovara", made under the working folder.
  env.set("APPDATA", "");
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  auto dir = LocalStore::from_environment().dir();
  bool made = fs::is_directory(tmp / "tovara");
  // The working folder is put back before any assertion, so a failure cannot leave it changed for
  // later tests.
  fs::current_path(old);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->string(), "tovara");
  EXPECT_TRUE(made);
}

TEST(LocalStore, NoApplicationDataFolder) {
  test::ScopedEnv env;
  // With all three unset there is no application-data folder, and dir() returns the kept error.
  env.unset("APPDATA");
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  auto dir = LocalStore::from_environment().dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "APPDATA ausente: environment variable not found");
}

TEST(LocalStore, AFolderThatCannotBeMadeIsNotReportedHere) {
  test::TempDir tmp;
  // APPDATA names a file, so the folder cannot be made, yet dir() still returns its path.
  fs::path file = tmp.write_file("not-a-folder", "x");
  test::ScopedEnv env;
  env.set("APPDATA", file.c_str());
  auto dir = LocalStore::from_environment().dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, file / "tovara");
}

TEST(LocalStore, IsLocatedOnceAndMadeOnce) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("APPDATA", (tmp / "um").c_str());
  LocalStore store = LocalStore::from_environment();
  // Opening the store makes nothing.
  EXPECT_FALSE(fs::exists(tmp / "um"));  // nothing made before it is needed
  // An open store keeps the folder it found, even after APPDATA changes.
  env.set("APPDATA", (tmp / "dois").c_str());
  EXPECT_EQ(store.file("spaces.json"), tmp / "um" / "tovara" / "spaces.json");
  EXPECT_EQ(store.data_dir(), tmp / "um" / "tovara");
  ASSERT_EQ(store.dir().value_or(""), tmp / "um" / "tovara");
  // Made the first time only: a copy shares what the store knows.
  ::chmod((tmp / "um" / "tovara").c_str(), 0755);
  LocalStore copy = store;
  ASSERT_TRUE(copy.dir().ok());
  // The copy shares the made mark, so it does not close the folder again and the mode stays 0755.
  EXPECT_EQ(mode_of(tmp / "um" / "tovara"), 0755u);
  EXPECT_FALSE(fs::exists(tmp / "dois"));

  env.unset("APPDATA");
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  LocalStore none = LocalStore::from_environment();
  EXPECT_EQ(none.file("spaces.json"), std::nullopt);
  EXPECT_EQ(none.data_dir(), fs::path("tovara"));
  EXPECT_EQ(none.dir().error().text(), "APPDATA ausente: environment variable not found");
}

}  // namespace
}  // namespace tovara
