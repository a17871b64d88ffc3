/*
 * Tests how the application-data root is chosen under each mix of APPDATA, XDG_CONFIG_HOME and
 * HOME. It also checks that app_data_dir adds the program's folder to that root, or falls back to
 * a bare relative folder when there is no root.
 */
#include "platform/app_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace tovara {
namespace {

TEST(AppData, RootByPrecedence) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* root;  // nullptr: "APPDATA ausente"
  };
  // The rows follow the precedence. A set, valid APPDATA wins even when empty. A relative or empty
  // XDG_CONFIG_HOME is passed over for HOME. An empty HOME counts as unset.
  const Case cases[] = {
      {"/t/appdata", "/t/xdg", "/t/home", "/t/appdata"},
      {"", "/t/xdg", "/t/home", ""},               // empty APPDATA: the working folder
      {"/t/\xff", "/t/xdg", "/t/home", "/t/xdg"},  // not UTF-8: as if unset
      {nullptr, "/t/xdg", "/t/home", "/t/xdg"},
      {nullptr, "relative/xdg", "/t/home", "/t/home/.config"},
      {nullptr, "", "/t/home", "/t/home/.config"},
      {nullptr, nullptr, "/t/home", "/t/home/.config"},
      {nullptr, nullptr, "", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The environment changes are scoped to one row.
    test::ScopedEnv env;
    env.set_or_unset("APPDATA", c.appdata);
    env.set_or_unset("XDG_CONFIG_HOME", c.xdg);
    env.set_or_unset("HOME", c.home);
    auto root = app_data_root();
    // label names the row in failure messages, with - for an unset variable.
    std::string label =
        std::string(c.appdata ? c.appdata : "-") + " " + (c.xdg ? c.xdg : "-") + " " + (c.home ? c.home : "-");
    if (c.root) {
      ASSERT_TRUE(root.ok()) << label;
      EXPECT_EQ(root->string(), c.root) << label;
      EXPECT_EQ(app_data_dir(), std::filesystem::path(c.root) / "tovara") << label;
    } else {
      ASSERT_FALSE(root.ok()) << label;
      EXPECT_EQ(root.error().outermost(), "APPDATA ausente");
      EXPECT_EQ(root.error().text(), "APPDATA ausente: environment variable not found");
      // With no root, the folder is the bare relative name.
      EXPECT_EQ(app_data_dir(), std::filesystem::path("tovara"));
    }
  }
}

TEST(AppData, EmptyAppdataGivesTheRelativeFolder) {
  test::ScopedEnv env;
  env.set("APPDATA", "");
  // An empty APPDATA gives the relative folder, and a trailing slash in APPDATA does not appear
  // twice in the joined path.
  EXPECT_EQ(app_data_dir().string(), "tovara");
  env.set("APPDATA", "/x/");
  EXPECT_EQ(app_data_dir().string(), "/x/tovara");
}

}  // namespace
}  // namespace tovara
