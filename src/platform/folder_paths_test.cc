/*
 * Table-driven tests of the folder-path rules. Local folders must come from ~ or an absolute path,
 * and the relative-path hint names the last folder. The home falls back to the user database when
 * HOME is not absolute. A subfolder is trimmed, refused when any name is empty, "." or "..", and
 * its stored form must pass stays_inside.
 */
#include "platform/folder_paths.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tovara {
namespace {

using namespace std::string_literals;

TEST(FolderPaths, LocalFoldersAreHomeOrAbsoluteNeverTheWorkingFolder) {
  test::ScopedEnv env;
  env.set("HOME", "/home/ana");
  // The hint with an empty name; each refused relative case appends the name the code should
  // choose.
  const std::string outside_cwd = "use um caminho completo, como ~/Sync/";
  struct Case {
    std::string typed;
    std::string folder;  // empty with an error
    std::string error;
  };
  // Relative texts name their last folder, or the passed "Exemplo" when that is ".."; "~ana/Docs"
  // and "~Sync" are not home forms, since only "~" and "~/" are. Texts with \0 use the s suffix so
  // the null byte stays inside the string.
  const Case cases[] = {
      {"~/Sync/Projetos", "/home/ana/Sync/Projetos", ""},
      {"  ~/Sync/Projetos \n", "/home/ana/Sync/Projetos", ""},
      {"~", "/home/ana", ""},
      {"~/", "/home/ana/", ""},
      {"/srv/nas", "/srv/nas", ""},
      {"/home/ana/Docs/../Outra", "/home/ana/Docs/../Outra", ""},  // absolute: the system resolves it
      {"", "", ""},
      {" \t", "", ""},
      {"Projetos", "", outside_cwd + "Projetos"},
      {"Sync/Fotos/", "", outside_cwd + "Fotos"},
      {"./Notas", "", outside_cwd + "Notas"},
      {"../fora", "", outside_cwd + "fora"},
      {"..", "", outside_cwd + "Exemplo"},
      {"~ana/Docs", "", outside_cwd + "Docs"},  // another user's home is not taken
      {"~Sync", "", outside_cwd + "~Sync"},
      {"C:\\Sync\\Docs", "", outside_cwd + "C:\\Sync\\Docs"},
      {"/home/ana/Docs\0/../Outra"s, "", "o caminho tem um caractere de controle"},
      {"~/Docs\nOutra", "", "o caminho tem um caractere de controle"},
      {"/a\x7f", "", "o caminho tem um caractere de controle"},
      {"/a\xC2\x85"
       "b",
       "", "o caminho tem um caractere de controle"},  // U+0085 inside
      {"Docs\x1b", "", "o caminho tem um caractere de controle"},
  };
  for (const auto& c : cases) {
    auto got = local_folder_of(c.typed, "Exemplo");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.typed << ": " << got.error().text();
      EXPECT_EQ(*got, c.folder) << c.typed;
    } else {
      ASSERT_FALSE(got.ok()) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.error) << c.typed;
    }
  }
}

TEST(FolderPaths, HomeFolderFromTheUserDatabaseWithoutAnAbsoluteHome) {
  test::ScopedEnv env;
  // A HOME of "/" is absolute and therefore used; the join keeps a single slash.
  env.set("HOME", "/");
  EXPECT_EQ(*local_folder_of("~/x", ""), "/x");
  EXPECT_EQ(*local_folder_of("~", ""), "/");
  // A relative or empty HOME falls back to the user database, whose folder is unknown here, so
  // only the result's shape is checked.
  for (const char* home : {"relativo", ""}) {
    env.set("HOME", home);
    auto got = local_folder_of("~/Sync", "");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->front(), '/') << *got;
    EXPECT_TRUE(got->ends_with("/Sync")) << *got;
  }
}

TEST(FolderPaths, ASubfolderNeverLeavesItsConnection) {
  struct Case {
    std::string typed;
    std::string path;
    bool root_chosen;
    std::string error;
  };
  const std::string outside = std::string(kSubfolderOutside);
  // Only slashes at the ends are stripped: "/fora" stays inside, while "a//b" keeps an empty name
  // and is refused. Texts made only of slashes set root_chosen with an empty path.
  const Case cases[] = {
      {"fotos", "fotos", false, ""},
      {" fotos/2026 ", "fotos/2026", false, ""},
      {"/fora", "fora", false, ""},  // inside the connection, whatever the slash says
      {"fotos/2026/", "fotos/2026", false, ""},
      {"//a//", "a", false, ""},
      {"", "", false, ""},
      {"   ", "", false, ""},
      {"/", "", true, ""},
      {" /// ", "", true, ""},
      {"..", "", false, outside},
      {"../fora", "", false, outside},
      {"a/../../fora", "", false, outside},
      {"/../fora", "", false, outside},
      {"a/..", "", false, outside},
      {".", "", false, outside},
      {"./a", "", false, outside},
      {"a/./b", "", false, outside},
      {"a//b", "", false, outside},
      {"..a/b..", "..a/b..", false, ""},  // names that only begin or end with dots
      {"a\0/../../fora"s, "", false, std::string(kSubfolderControlCharacter)},
      {"a\tb", "", false, std::string(kSubfolderControlCharacter)},
  };
  for (const auto& c : cases) {
    auto got = subfolder_of(c.typed);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.typed << ": " << got.error().text();
      EXPECT_EQ(got->path, c.path) << c.typed;
      EXPECT_EQ(got->root_chosen, c.root_chosen) << c.typed;
      // Whatever subfolder_of accepts must also pass stays_inside as stored.
      EXPECT_TRUE(stays_inside(got->path)) << c.typed;
    } else {
      ASSERT_FALSE(got.ok()) << c.typed << " gave " << got->path;
      EXPECT_EQ(got.error().text(), c.error) << c.typed;
    }
  }
  // Stored values are judged as they stand: a leading slash leaves.
  for (std::string stored : {"/fora", "/", "../fora", "a/../../fora", "a//b", "a\nb"})
    EXPECT_FALSE(stays_inside(stored)) << stored;
  // An empty stored value is the root, and a trailing slash is allowed.
  for (std::string stored : {"", "a/b", "fotos/"}) EXPECT_TRUE(stays_inside(stored)) << stored;
}

}  // namespace
}  // namespace tovara
