#include "rclone/rclone_locate.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rclone/rclone_tool.h"
#include "support/rclone_on_path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::BrokenRcloneOnPath;
using test::TempDir;

TEST(FindRclone, EnvironmentThenSearchPath) {
  TempDir dir("tovara-locate-");
  {
    // Missing: ignored, rclone on the search path answers.
    test::ScopedEnv env;
    env.set("TOVARA_RCLONE", (dir.path() / "nao-existe").string());
    EXPECT_EQ(find_rclone().value_or(""), "rclone");
  }
  {
    // Anything that exists is taken unchanged, a folder included.
    test::ScopedEnv env;
    env.set("TOVARA_RCLONE", dir.str());
    EXPECT_EQ(find_rclone().value_or(""), dir.str());
  }
  {
    // Blanks are part of the path.
    test::ScopedEnv env;
    env.set("TOVARA_RCLONE", " " + dir.str());
    EXPECT_EQ(find_rclone().value_or(""), "rclone");
    std::filesystem::create_directory(dir.path() / " x");
    env.set("TOVARA_RCLONE", dir.str() + "/ x");
    EXPECT_EQ(find_rclone().value_or(""), dir.str() + "/ x");
  }
}

TEST(FindRclone, NotFoundNamesTheLinuxWayToInstall) {
  BrokenRcloneOnPath broken;
  test::ScopedEnv env;
  env.unset("TOVARA_RCLONE");
  env.unset("LOCALAPPDATA");
  auto r = find_rclone();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "rclone nao encontrado — instale o rclone 1.66 ou mais novo "
            "(https://rclone.org/install/ ou o pacote do sistema)");
}

// The search path's rclone is taken only when it is recent enough for the
// flags the runs pass; an older one gets the install hint instead.
TEST(FindRclone, SearchPathRcloneOlderThanTheOldestUsableIsRefused) {
  struct Case {
    const char* output;
    bool taken;
  } cases[] = {
      {"rclone v1.75.2\n- os/version: debian 12\n", true},
      {"rclone v1.66.0\n", true},
      {"rclone v1.100.1-beta.8000\n", true},
      {"rclone v2.0.0\n", true},
      {"rclone v1.60.1-DEV\n- os/version: debian 12.11\n", false},  // Debian 12's own
      {"rclone v1.65.9\n", false},
      {"rclone v0.99\n", false},
      {"rclone version unknown\n", false},
      {"rclone v1\n", false},
      {"", false},
      {"banner\nrclone v1.75.2\n", false},
  };
  test::ScopedEnv env;
  env.unset("TOVARA_RCLONE");
  env.unset("LOCALAPPDATA");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    TempDir dir("tovara-locate-version-");
    // The search path holds nothing else: printf is the shell's own.
    auto script = dir.write_file("rclone", "#!/bin/sh\nprintf '%s' '" + std::string(c.output) + "'\n");
    ::chmod(script.c_str(), 0755);
    test::ScopedEnv path;
    path.set("PATH", dir.str());
    auto found = find_rclone();
    EXPECT_EQ(found.ok(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(found.error().text(), kRcloneNotFound);
    }
  }
  EXPECT_EQ(parse_rclone_version("rclone v1.60.1-DEV\n"), (RcloneVersion{1, 60}));
}

TEST(FindRclone, PackageFolderWhereLocalAppDataExists) {
  BrokenRcloneOnPath broken;
  test::ScopedEnv env;
  env.unset("TOVARA_RCLONE");
  TempDir local("tovara-localappdata-");
  test::ScopedEnv local_env;
  local_env.set("LOCALAPPDATA", local.str());
  auto packages = local.make_dir("Microsoft/WinGet/Packages");
  // Six folders down is too deep.
  local.write_file("Microsoft/WinGet/Packages/1/2/3/4/5/6/rclone.exe", "");
  EXPECT_FALSE(find_rclone().ok());
  // Five folders down, letter case ignored.
  auto hit = local.write_file("Microsoft/WinGet/Packages/a/2/3/4/5/RClone.EXE", "");
  EXPECT_EQ(find_rclone().value_or(""), hit.string());
  EXPECT_EQ(find_file_recursive(packages, 6), hit);
  EXPECT_EQ(find_file_recursive(packages, 5), std::nullopt);
  EXPECT_EQ(find_file_recursive(packages, 0), std::nullopt);
  EXPECT_EQ(find_file_recursive(local.path() / "nao-existe", 6), std::nullopt);
}

}  // namespace
}  // namespace tovara
