/*
 * Tests Acl and ReadOnlySet against FakeTree, which records each deny or restore call with its
 * folder and user. FakeTree answers with a settable start error or outcome, and its user lookup
 * can be made to fail a given number of times. The last test instead runs the system tree on a
 * temporary folder and checks the file modes with stat.
 */
#include "acl/acl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acl/read_only_set.h"
#include "platform/atomic_file.h"
#include "platform/captured_stdout_testing.h"
#include "platform/log.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

// One call of the tree: which, on what folder, for whom.
struct Call {
  std::string op;
  std::string folder;
  std::string user;
  // The defaulted equality lets ElementsAre and EXPECT_EQ compare recorded calls field by field.
  bool operator==(const Call&) const = default;
};
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records the calls; answers as told.
class FakeTree : public ReadonlyTree {
 public:
  Result<ReadonlyTreeOutcome> deny_write(const std::filesystem::path& folder, const std::string& user) override {
    return answer({"deny", folder.string(), user});
  }
  Result<ReadonlyTreeOutcome> restore(const std::filesystem::path& folder, const std::string& user) override {
    return answer({"restore", folder.string(), user});
  }
  // The call is recorded before the answer is chosen, so an attempt that fails to start still
  // shows up in calls.
  Result<ReadonlyTreeOutcome> answer(Call call) {
    calls.push_back(std::move(call));
    if (start_error) return Error(*start_error);
    return outcome;
  }
  Result<std::string> current_user() override {
    ++user_calls;
    if (user_failures > 0) {
      --user_failures;
      return Error("No such file or directory (os error 2)");
    }
    return user;
  }

  std::vector<Call> calls;
  std::optional<std::string> start_error;
  ReadonlyTreeOutcome outcome;
  // The leading blanks and the line end make the trimming visible: the tree must receive exactly
  // "Maria da Silva".
  std::string user = "  Maria da Silva\n";
  int user_failures = 0;
  int user_calls = 0;
};

TEST(Acl, DenyAndRemoveNameTheFolderAndTheTrimmedUser) {
  auto tree = std::make_shared<FakeTree>();
  Acl acl(tree);
  ASSERT_TRUE(acl.deny_write("/dados/esp/Pasta A").ok());
  acl.remove_deny("/dados/esp/Pasta A");
  EXPECT_THAT(tree->calls, ElementsAre(Call{"deny", "/dados/esp/Pasta A", "Maria da Silva"},
                                       Call{"restore", "/dados/esp/Pasta A", "Maria da Silva"}));
}

TEST(Acl, UserIsLookedUpUntilOneLookUpSucceeds) {
  auto tree = std::make_shared<FakeTree>();
  tree->user_failures = 3;
  Acl acl(tree);
  auto first = acl.whoami_user();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "whoami: No such file or directory (os error 2)");
  // deny_write passes the lookup's error on without adding context, so its outermost context is
  // still "whoami".
  auto denied = acl.deny_write("/x");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().outermost(), "whoami");
  // The third failed lookup makes remove_deny return before the tree is called, so calls stays
  // empty.
  acl.remove_deny("/x");  // dropped quietly
  EXPECT_TRUE(tree->calls.empty());

  EXPECT_EQ(acl.whoami_user().value_or(""), "Maria da Silva");
  EXPECT_EQ(acl.whoami_user().value_or(""), "Maria da Silva");
  ASSERT_TRUE(acl.deny_write("/x").ok());
  // The four lookups were: the first whoami_user, deny_write and remove_deny, which all failed,
  // then one success. The name is kept from then on, so the later whoami_user and deny_write add
  // no lookup.
  EXPECT_EQ(tree->user_calls, 4);  // three failures, one success, then kept
}

TEST(Acl, ToolFailures) {
  auto tree = std::make_shared<FakeTree>();
  Acl acl(tree);
  tree->start_error = "Permission denied (os error 13)";
  auto r = acl.deny_write("/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "falha ao executar icacls: Permission denied (os error 13)");
  acl.remove_deny("/x");  // dropped

  // A non-zero status is a partial application: logged, and a success.
  tree->start_error.reset();
  // report trims the leading "\n  " and the trailing "\n\n" but keeps the inner line end. The log
  // then writes that line end escaped inside a quoted field.
  tree->outcome = {1, "\n  /x/a: Permission denied (os error 13)\n1 entradas processadas; falha em 1\n\n"};
  test::CapturedStdout out;
  EXPECT_TRUE(acl.deny_write("/x").ok());
  std::string logged = out.text();
  EXPECT_THAT(logged, HasSubstr("WARN"));
  EXPECT_THAT(logged, HasSubstr("tovara_lib::acl"));
  // The output trimmed at both ends, as a field (its inner line end escaped).
  EXPECT_THAT(logged, HasSubstr(" icacls parcial "));
  EXPECT_THAT(logged, HasSubstr("output"));
  // The line end after the closing quote shows that the output field ends the logged line.
  EXPECT_THAT(logged, HasSubstr(R"("/x/a: Permission denied (os error 13)\n1 entradas processadas; falha em 1")"
                                "\n"));
}

TEST(Acl, RemoveSkipsPathsThatAreNotUtf8) {
  auto tree = std::make_shared<FakeTree>();
  Acl acl(tree);
  // A byte of 0xff is never valid UTF-8, so remove_deny returns before looking up the user.
  acl.remove_deny(std::filesystem::path("/x/\xff"));
  EXPECT_TRUE(tree->calls.empty());
}

TEST(ReadOnlySet, EntriesOfASpaceUseTheFullPrefix) {
  ReadOnlySet set;
  {
    MutexLock tools(set.tool_mutex());
    // "abc::docs" and "xab::y" both contain "ab" but do not start with "ab::", so neither belongs
    // to space "ab".
    for (const auto& [key, path] : std::vector<ReadOnlyEntry>{
             {"ab::docs", "/a/docs"}, {"abc::docs", "/c/docs"}, {"ab::src", "/a/src"}, {"xab::y", "/x/y"}})
      set.add(key, path);
  }
  auto entries = read_only_entries_of(set, "ab");
  // The entries come from an unordered_map copy, whose order is unspecified, so they are sorted
  // before comparing.
  std::sort(entries.begin(), entries.end());
  EXPECT_THAT(entries, ElementsAre(ReadOnlyEntry{"ab::docs", "/a/docs"}, ReadOnlyEntry{"ab::src", "/a/src"}));
  EXPECT_EQ(set.keys().size(), 4u);
}

TEST(ReadOnlySet, ReapplySkipsEntriesWhoseLockWentAway) {
  auto tree = std::make_shared<FakeTree>();
  ReadOnlySet set(std::make_shared<Acl>(tree));
  {
    MutexLock tools(set.tool_mutex());
    set.add("s::a", "/s/a");
    set.add("s::b", "/s/b");
    // The key stays in the set, but the path is not UTF-8, so reapply skips it.
    set.add("s::c", "/s/\xff");
  }
  auto entries = read_only_entries_of(set, "s");
  {
    MutexLock tools(set.tool_mutex());
    set.erase("s::b");  // released while the run went on
  }
  reapply_read_only(set, entries);
  // Only s::a is denied again: s::b was erased after the copy, and s::c has a path that is not
  // UTF-8. The set keeps s::a and s::c, because reapplying never changes it.
  ASSERT_EQ(tree->calls.size(), 1u);
  EXPECT_EQ(tree->calls[0], (Call{"deny", "/s/a", "Maria da Silva"}));
  EXPECT_EQ(set.keys().size(), 2u);
}

TEST(Acl, RealTreeIsDeniedAndLifted) {
  test::TempDir dir("tovara-acl-");
  auto folder = dir.make_dir("esp/Pasta A");
  auto file = dir.write_file("esp/Pasta A/nota.txt", "x");
  ::chmod(file.c_str(), 0640);
  ::chmod(folder.c_str(), 0750);
  auto acl = system_acl();
  ASSERT_TRUE(acl->deny_write(folder.string()).ok());
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The expected modes show every write bit cleared: 0640 becomes 0440 and 0750 becomes 0550.
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0550u);
  acl->remove_deny(folder);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // After restore the modes are exactly the originals, not 0640 with write bits added to group or
  // others.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace tovara
