#include "acl/readonly_tree.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/current_user.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::optional<std::string> remembered(const std::filesystem::path& p) {
  char buf[64];
  ssize_t n = ::lgetxattr(p.c_str(), kReadonlyModeXattr, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string user() {
  auto u = current_user_name();
  EXPECT_TRUE(u.ok());
  return u.ok() ? *u : "";
}

// A small tree with the kinds of entries the walk meets.
struct Tree {
  TempDir dir{"tovara-rotree-"};
  std::filesystem::path root = dir.make_dir("pasta");
  std::filesystem::path outside = dir.write_file("fora.txt", "fora");
  std::map<std::string, mode_t> modes = {
      {"", 0755},          {"a.txt", 0644},       {"sub", 0750},    {"sub/b", 0600},
      {"sub/fundo", 0775}, {"sub/fundo/c", 0664}, {"ro.txt", 0444},
  };
  Tree() {
    dir.write_file("pasta/a.txt", "a");
    dir.make_dir("pasta/sub/fundo");
    dir.write_file("pasta/sub/b", "b");
    dir.write_file("pasta/sub/fundo/c", "c");
    dir.write_file("pasta/ro.txt", "ro");
    std::filesystem::create_symlink(outside, root / "link");
    ::mkfifo((root / "fifo").c_str(), 0666);
    ::chmod(outside.c_str(), 0644);
    ::chmod((root / "fifo").c_str(), 0666);
    for (const auto& [rel, mode] : modes) ::chmod((root / rel).c_str(), mode);
  }
  ~Tree() { test::make_tree_writable(dir.path()); }
};

TEST(ReadonlyTree, DenyRemovesWriteBitsAndRemembersModes) {
  Tree t;
  auto tree = system_readonly_tree();
  auto r = tree->deny_write(t.root, user());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 0) << r->output;
  EXPECT_EQ(r->output, "");  // quiet
  for (const auto& [rel, mode] : t.modes) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(mode_of(t.root / rel), mode & ~0222u);
    char want[8];
    snprintf(want, sizeof want, "%04o", mode);
    // An entry that had no write bit has nothing to give back.
    if (mode & 0222) EXPECT_EQ(remembered(t.root / rel), std::string(want));
    else EXPECT_EQ(remembered(t.root / rel), std::nullopt);
  }
  // Links are not followed; other kinds are skipped.
  EXPECT_EQ(mode_of(t.outside), 0644u);
  EXPECT_EQ(mode_of(t.root / "fifo"), 0666u);

  // A second deny keeps the first remembered modes.
  r = tree->deny_write(t.root, user());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(remembered(t.root / "a.txt"), "0644");

  // Removal puts every remembered mode back and clears the attribute.
  r = tree->restore(t.root, user());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 0) << r->output;
  for (const auto& [rel, mode] : t.modes) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(mode_of(t.root / rel), mode);
    EXPECT_EQ(remembered(t.root / rel), std::nullopt);
  }
}

TEST(ReadonlyTree, RemovalLeavesEntriesWithoutARememberedModeAlone) {
  Tree t;
  auto tree = system_readonly_tree();
  ASSERT_TRUE(tree->deny_write(t.root, user()).ok());
  // Changed by someone else meanwhile, without our attribute (root, or
  // this user giving the folder its write bit back for a moment: modes bind
  // every account but root).
  const mode_t denied = mode_of(t.root);
  ::chmod(t.root.c_str(), denied | 0200);
  auto late = t.dir.write_file("pasta/novo.txt", "n");
  ::chmod(late.c_str(), 0400);
  ::chmod(t.root.c_str(), denied);
  ASSERT_TRUE(tree->restore(t.root, user()).ok());
  EXPECT_EQ(mode_of(late), 0400u);
  EXPECT_EQ(mode_of(t.root / "a.txt"), 0644u);

  // Removal on a tree that was never denied changes nothing.
  ASSERT_TRUE(tree->restore(t.root, user()).ok());
  EXPECT_EQ(mode_of(t.root), 0755u);
}

TEST(ReadonlyTree, FailuresAreAPartialApplicationWithText) {
  Tree t;
  auto tree = system_readonly_tree();
  auto missing = tree->deny_write(t.dir.path() / "nao-existe", user());
  ASSERT_TRUE(missing.ok());
  EXPECT_NE(missing->status, 0);
  EXPECT_THAT(missing->output, HasSubstr("nao-existe: No such file or directory"));

  auto bad_user = tree->deny_write(t.root, "usuario-que-nao-existe-xyz");
  ASSERT_TRUE(bad_user.ok());
  EXPECT_NE(bad_user->status, 0);
  EXPECT_THAT(bad_user->output, HasSubstr("usuario-que-nao-existe-xyz"));
  EXPECT_EQ(mode_of(t.root), 0755u);
}

// Root ignores modes, so the effect is checked as another user: the tree
// belongs to "nobody", who cannot write into it while it is denied.
TEST(ReadonlyTree, AnotherUserCannotWriteWhileDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Tree t;
  ::chmod(t.dir.path().c_str(), 0755);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t.root))
    ::lchown(entry.path().c_str(), 65534, 65534);
  ::lchown(t.root.c_str(), 65534, 65534);
  auto as_nobody = [&](const std::string& script) {
    ProcessSpec cmd;
    cmd.program = "setpriv";
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script};
    auto r = run_process(cmd);
    EXPECT_TRUE(r.ok());
    return r.ok() && r->status.success();
  };
  const std::string file = (t.root / "sub/b").string();
  const std::string fresh = (t.root / "sub/novo").string();
  ASSERT_TRUE(as_nobody("echo 1 >> '" + file + "'"));

  auto tree = system_readonly_tree();
  ASSERT_EQ(tree->deny_write(t.root, user())->status, 0);
  EXPECT_FALSE(as_nobody("echo 2 >> '" + file + "'"));
  EXPECT_FALSE(as_nobody("echo 2 > '" + fresh + "'"));

  ASSERT_EQ(tree->restore(t.root, user())->status, 0);
  EXPECT_TRUE(as_nobody("echo 3 >> '" + file + "'"));
  EXPECT_TRUE(as_nobody("echo 3 > '" + fresh + "'"));
}

TEST(CurrentUser, NamesTheEffectiveUser) {
  auto name = current_user_name();
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_FALSE(name->empty());
  ProcessSpec cmd;
  cmd.program = "id";
  cmd.args = {"-un"};
  auto id = run_process(cmd);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*name + "\n", id->out);
}

}  // namespace
}  // namespace tovara

namespace tovara {
namespace {

// The program runs as an ordinary user: the whole deny and removal is done
// by a child that has become "nobody" and owns the tree.
TEST(ReadonlyTree, WorksForAnOrdinaryOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir("tovara-rotree-owner-");
  ::chmod(dir.path().c_str(), 0755);
  auto root = dir.make_dir("pasta");
  dir.make_dir("pasta/sub");
  dir.write_file("pasta/a.txt", "a");
  dir.write_file("pasta/sub/so-escrita", "w");
  const std::map<std::string, mode_t> modes = {{"", 0755}, {"a.txt", 0644}, {"sub", 0700}, {"sub/so-escrita", 0200}};
  for (const auto& [rel, mode] : modes) {
    ::chown((root / rel).c_str(), 65534, 65534);
    ::chmod((root / rel).c_str(), mode);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto tree = system_readonly_tree();
    auto deny = tree->deny_write(root, "nobody");
    if (!deny.ok() || deny->status != 0) {
      if (deny.ok()) fprintf(stderr, "%s", deny->output.c_str());
      ::_exit(11);
    }
    for (const auto& [rel, mode] : modes) {
      struct stat st;
      if (::lstat((root / rel).c_str(), &st) != 0 || (st.st_mode & 07777) != (mode & ~0222u)) ::_exit(12);
    }
    auto lift = tree->restore(root, "nobody");
    if (!lift.ok() || lift->status != 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const auto& [rel, mode] : modes) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(mode_of(root / rel), mode);
    EXPECT_EQ(remembered(root / rel), std::nullopt);
  }
}

}  // namespace
}  // namespace tovara
