/*
 * Drives the guard end to end in temporary folders. A first acquire_instance wins the lock, and an
 * Answerer thread serves its socket the way an event loop would. Later calls in the same process
 * then hand over to it. ScopedEnv points XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME at test folders
 * to steer instance_dir. A forked child killed with SIGKILL leaves a stale socket behind. Because
 * flock locks belong to each open file description, one process can act as both holder and second
 * start.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using namespace std::chrono_literals;
constexpr const char* kId = "com.example.test";

std::filesystem::path private_dir(const test::TempDir& tmp) {
  std::filesystem::path d = tmp / "inst";
  // The folder is created under the umask, so its mode is then set to 0700, the only mode
  // check_private_dir accepts.
  std::filesystem::create_directory(d);
  ::chmod(d.c_str(), 0700);
  return d;
}

// Answers show requests on the first instance's socket until stopped.
struct Answerer {
  explicit Answerer(const InstanceGuard& guard)
      : thread([&guard, this] {
          while (!stop) {
            pollfd p{guard.listen_fd(), POLLIN, 0};
            // The 20 ms poll timeout lets the loop notice stop soon after the destructor sets it.
            if (::poll(&p, 1, 20) > 0 && guard.accept_show_request()) ++shown;
          }
        }) {}
  ~Answerer() {
    stop = true;
    thread.join();
  }
  // Declared before thread, so both counters are initialized before the thread starts reading
  // them.
  std::atomic<bool> stop{false};
  std::atomic<int> shown{0};
  std::thread thread;
};

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
  test::TempDir tmp;
  auto dir = private_dir(tmp);
  auto first = acquire_instance(dir, kId);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(std::holds_alternative<InstanceGuard>(*first));
  Answerer answer(std::get<InstanceGuard>(*first));

  for (int i = 1; i <= 2; ++i) {
    auto second = acquire_instance(dir, kId);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    // The first counts the request just after it has answered.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (answer.shown < i && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // Each pass expects exactly one more request, so the count reads 1 and then 2.
    EXPECT_EQ(answer.shown, i);
  }
  // Another identifier is another program.
  auto other = acquire_instance(dir, "com.example.other");
  // Another identifier uses other lock and socket names in the same folder, so it wins its own
  // guard while the first is held.
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*other));
}

// A home deep enough that the socket's path passes the 107 bytes of a
// socket address (the cache folder is the fallback for a taken shared
// name): the guard is still held there, and a second start still reaches it.
TEST(SingleInstance, AFolderDeeperThanASocketAddressStillHoldsTheGuard) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.unset("XDG_RUNTIME_DIR");
  std::filesystem::path cache = tmp.path();
  while ((cache / "tovara" / "instance" / kId).native().size() < 140) cache /= "uma-pasta-bem-funda";
  // The loop made the socket's path, even without its .sock suffix, at least 140 characters long,
  // past the 107 that fit in a socket address.
  env.set("XDG_CACHE_HOME", cache.string());
  std::filesystem::path shared = tmp.make_dir("shared");
  // A plain file at the shared name fails the folder check, sending instance_dir to the cache
  // folder.
  std::ofstream(shared / ("tovara-" + std::to_string(::getuid()))) << "de outro";

  auto dir = instance_dir(shared);
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  ASSERT_EQ(*dir, cache / "tovara" / "instance");
  std::filesystem::path socket_path = *dir / (std::string(kId) + ".sock");
  {
    auto first = acquire_instance(*dir, kId);
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(*first));
    // The socket shows up under its long name even though it was bound through the /proc path.
    EXPECT_TRUE(std::filesystem::is_socket(socket_path)) << "the socket is not in the folder";
    Answerer answer(std::get<InstanceGuard>(*first));
    auto second = acquire_instance(*dir, kId);
    ASSERT_TRUE(second.ok()) << second.error().text();
    // The second start reaches the guard through the short /proc form as well.
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  }
  // Leaving the block destroyed the guard, whose destructor removed the socket.
  EXPECT_FALSE(std::filesystem::exists(socket_path)) << "the ended guard left its socket";
}

TEST(SingleInstance, AKilledFirstInstanceLeavesNoGuardBehind) {
  test::TempDir tmp;
  auto dir = private_dir(tmp);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child takes the guard and dies with no destructors run; _exit on failure keeps it from
  // running the rest of the test.
  if (pid == 0) {
    auto g = acquire_instance(dir, kId);
    if (!g.ok() || !std::holds_alternative<InstanceGuard>(*g)) ::_exit(2);
    ::kill(::getpid(), SIGKILL);  // no destructor runs: the socket file stays
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // WIFSIGNALED separates the SIGKILL death from the exit code 2 of a failed acquire.
  ASSERT_TRUE(WIFSIGNALED(st));
  auto socket_path = dir / kId;
  socket_path += ".sock";
  ASSERT_TRUE(std::filesystem::exists(socket_path));

  // The dead child's flock went with its descriptors, so the lock is won on the first try and the
  // 500 ms wait goes unused.
  auto next = acquire_instance(dir, kId, 500ms);
  ASSERT_TRUE(next.ok()) << next.error().text();
  ASSERT_TRUE(std::holds_alternative<InstanceGuard>(*next));
  // And the taken-over socket works for the start after it.
  Answerer answer(std::get<InstanceGuard>(*next));
  auto second = acquire_instance(dir, kId);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
}

TEST(SingleInstance, AHolderThatNeverAnswersIsAnErrorAfterTheWait) {
  test::TempDir tmp;
  auto dir = private_dir(tmp);
  auto lock_path = dir / kId;
  lock_path += ".lock";
  UniqueFd holder(::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600));
  // This is a second open file description of the lock file, so its blocking flock conflicts with
  // acquire_instance's even inside one process.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  // No socket was ever bound, so every connect fails until the 200 ms deadline passes.
  auto got = acquire_instance(dir, kId, 200ms);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "a instância em execução não responde");
}

TEST(SingleInstance, OnlyAPrivateFolderOfOurOwnIsUsed) {
  test::TempDir tmp;
  auto open_dir = tmp.make_dir("open");
  ::chmod(open_dir.c_str(), 0755);
  auto mine = private_dir(tmp);
  std::filesystem::create_directory_symlink(mine, tmp / "link");
  struct Case {
    std::filesystem::path dir;
    uid_t uid;
    std::string error_start;
  } cases[] = {
      {open_dir, ::getuid(), "pasta de instância aberta a outros usuários"},
      {mine, ::getuid() + 1, "pasta de instância de outro usuário"},
      {tmp / "link", ::getuid(), "pasta de instância não é uma pasta"},
      {tmp / "missing", ::getuid(), "pasta de instância"},
  };
  for (const Case& c : cases) {
    // Each case breaks one rule; the second checks against getuid() + 1, so a folder of this
    // user's fails the owner test.
    Status st = check_private_dir(c.dir, c.uid);
    ASSERT_FALSE(st.ok()) << c.dir;
    // rfind at position 0 checks for the prefix; a missing folder's text begins with the context
    // put before the system error.
    EXPECT_EQ(st.error().text().rfind(c.error_start, 0), 0u) << st.error().text();
  }
  EXPECT_TRUE(check_private_dir(mine, ::getuid()).ok());
  // The check fails before any lock file or socket is made in the open folder.
  EXPECT_FALSE(acquire_instance(open_dir, kId).ok());
}

TEST(SingleInstance, FolderComesFromTheRuntimeFolderAndIsMadePrivate) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", tmp.str());
  // The default /tmp is not looked at because XDG_RUNTIME_DIR is set.
  auto dir = instance_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(*dir, tmp / "tovara");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mode is 0700 on the folder itself, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without one, a folder of this user's in the shared temporary folder
  // (a folder of the test's stands in for /tmp: nothing is left there).
  env.unset("XDG_RUNTIME_DIR");
  std::filesystem::path shared = tmp.make_dir("shared");
  auto fallback = instance_dir(shared);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(*fallback, shared / ("tovara-" + std::to_string(::getuid())));
  ASSERT_EQ(::stat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without a runtime folder, whatever another user has put at our name in
// the shared temporary folder must not keep the program from starting.
TEST(SingleInstance, SomethingElseAtTheSharedNameFallsBackToACacheFolderOfOurOwn) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.unset("XDG_RUNTIME_DIR");
  const std::string name = "tovara-" + std::to_string(::getuid());
  auto theirs = private_dir(tmp);
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"a file", [](const std::filesystem::path& p) { std::ofstream(p) << "x"; }},
      {"a link to a folder",
       [&](const std::filesystem::path& p) { std::filesystem::create_directory_symlink(theirs, p); }},
      {"a dangling link", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/nonexistent", p); }},
      {"a folder open to all",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0777);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets fresh shared and cache folders, so no case sees another's leftovers.
    std::filesystem::path shared = tmp.make_dir("shared" + std::to_string(++n));
    std::filesystem::path cache = tmp / ("cache" + std::to_string(n));
    env.set("XDG_CACHE_HOME", cache.string());
    c.plant(shared / name);
    auto dir = instance_dir(shared);
    ASSERT_TRUE(dir.ok()) << c.what << ": " << dir.error().text();
    EXPECT_EQ(*dir, cache / "tovara" / "instance") << c.what;
    // The fallback folder passes the same check the shared name failed.
    EXPECT_TRUE(check_private_dir(*dir, ::getuid()).ok()) << c.what;
    auto guard = acquire_instance(*dir, kId, 200ms);
    ASSERT_TRUE(guard.ok()) << c.what << ": " << guard.error().text();
    EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*guard)) << c.what;
  }
  // Without XDG_CACHE_HOME, under the home folder; a second start finds the same folder.
  env.unset("XDG_CACHE_HOME");
  env.set("HOME", (tmp / "home").string());
  std::filesystem::create_directory(tmp / "home");
  // shared1 still holds the planted file from the first case, so the cache fallback is taken
  // again, now under HOME.
  auto dir = instance_dir(tmp / "shared1");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(*dir, tmp / "home" / ".cache" / "tovara" / "instance");
  // The second call accepts the folder it finds already made, so the path comes out the same.
  auto again = instance_dir(tmp / "shared1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *dir);
}

}  // namespace
}  // namespace tovara
