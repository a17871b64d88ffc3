/*
 * Checks the Exec quoting case by case, the exact entry text that enable_autostart writes and
 * rewrites after deletion, and how autostart_dir chooses between XDG_CONFIG_HOME and HOME. The
 * environment test changes variables through test::ScopedEnv, and the file tests work in a fresh
 * test::TempDir.
 */
#include "platform/autostart_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

TEST(AutostartEntry, ExecArgumentsAreQuotedAsDesktopEntriesRequire) {
  struct Case {
    std::string arg, exec;
  } cases[] = {
      {"/usr/bin/tovara", "/usr/bin/tovara"},
      {"--hidden", "--hidden"},
      {"/home/ana/Meus Programas/tovara", "\"/home/ana/Meus Programas/tovara\""},
      {"/opt/a$b", "\"/opt/a\\\\$b\""},  // \$ inside quotes, then the \ escaped
      {"/opt/say\"hi\"", "\"/opt/say\\\\\"hi\\\\\"\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%", "/opt/100%%"},
      {"/opt/tab\there", "\"/opt/tab\\there\""},
      {"", "\"\""},
  };
  // The expected values are C++ literals, so a backslash in the argument ends up as four in the
  // entry and is written as eight here.
  for (const Case& c : cases) EXPECT_EQ(exec_argument(c.arg), c.exec) << c.arg;
}

TEST(AutostartEntry, WrittenAtEveryEnableAndBackAfterRemoval) {
  test::TempDir tmp;
  auto dir = tmp / "config" / "autostart";
  const std::filesystem::path program = "/opt/Meu Tovara/tovara";
  ASSERT_TRUE(enable_autostart(dir, "com.example.app", "Exemplo", program, {"--hidden"}).ok());
  auto file = dir / "com.example.app.desktop";
  std::string text = test::read_file(file);
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Exemplo\n"
            "Exec=\"/opt/Meu Tovara/tovara\" --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");

  // The entry is written on every call, not only when it is missing, so after deletion it comes
  // back byte for byte.
  std::filesystem::remove(file);
  ASSERT_TRUE(enable_autostart(dir, "com.example.app", "Exemplo", program, {"--hidden"}).ok());
  EXPECT_EQ(test::read_file(file), text);

  // A file in the folder's place makes it fail with the path named.
  auto blocked = tmp.write_file("blocked", "");
  // create_dirs fails on a path below a regular file, and the test checks only that the path
  // appears in the error.
  Status st = enable_autostart(blocked / "autostart", "com.example.app", "Exemplo", program, {});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("blocked"), std::string::npos);
}

TEST(AutostartEntry, FolderFollowsXdgConfigHome) {
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/x/cfg");
  env.set("HOME", "/home/ana");
  EXPECT_EQ(autostart_dir().value(), "/x/cfg/autostart");
  // This value does not start with '/', so HOME's .config is used.
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(autostart_dir().value(), "/home/ana/.config/autostart");
  env.unset("XDG_CONFIG_HOME");
  // With both variables unset there is no folder to give.
  env.unset("HOME");
  EXPECT_FALSE(autostart_dir().ok());
}

}  // namespace
}  // namespace tovara
