/*
 * Tests the flock-based lock: one holder at a time, release when the holding FileLock goes or its
 * holder process is killed, and no lock kept by children spawned while it is held.
 */
#include "platform/file_lock.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

// True only when a fresh try holds the lock; the probe FileLock is destroyed at return, so probing
// leaves the file unlocked.
bool lock_free(const std::filesystem::path& file) {
  auto lock = try_lock_file(file);
  return lock.ok() && lock->held();
}

// Waits, with a deadline, until nobody holds the file's lock.
bool becomes_free(const std::filesystem::path& file) {
  // Polls every 20 ms for up to 20 seconds instead of checking once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (lock_free(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(FileLock, OneOwnerAtATimeUntilItGoes) {
  test::TempDir dir;
  auto file = dir / "round.lock";
  {
    auto first = try_lock_file(file);
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE(first->held());
    EXPECT_EQ(test::mode_of(file), 0600u);
    auto second = try_lock_file(file);
    ASSERT_TRUE(second.ok());
    // flock locks belong to each open of the file, so this second open in the same process
    // conflicts and yields a non-holding FileLock.
    EXPECT_FALSE(second->held());
    // The lock travels with the descriptor into moved.
    FileLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lock_free(file));
  }
  // Leaving the scope destroyed the holding FileLock, closing its descriptor and releasing the
  // lock.
  EXPECT_TRUE(lock_free(file));

  auto missing = try_lock_file(dir / "nao/existe.lock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().outermost(), "abrir " + (dir / "nao/existe.lock").string());
}

TEST(FileLock, AnotherProcessHoldsItUntilItIsKilled) {
  test::TempDir dir;
  auto file = dir / "round.lock";
  auto ready = dir / "ready";
  ProcessSpec holder;
  holder.program = "flock";
  // -o: the command does not inherit the lock, only flock itself holds it.
  holder.args = {"-o", file.string(), "/bin/sh", "-c", "touch '" + ready.string() + "'; exec sleep 60"};
  auto child = spawn_process(holder);
  ASSERT_TRUE(child.ok()) << child.error().text();
  // Waits up to 20 s (1000 × 20 ms) for the marker the command writes once flock holds the lock.
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(ready));
  EXPECT_FALSE(lock_free(file));
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  EXPECT_TRUE(becomes_free(file));
}

TEST(FileLock, ChildrenStartedMeanwhileDoNotKeepIt) {
  test::TempDir dir;
  auto file = dir / "round.lock";
  auto lock = try_lock_file(file);
  ASSERT_TRUE(lock.ok() && lock->held());
  ProcessSpec sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"60"};
  auto child = spawn_process(sleeper);
  ASSERT_TRUE(child.ok()) << child.error().text();
  *lock = FileLock();
  EXPECT_TRUE(lock_free(file));
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
}

}  // namespace
}  // namespace tovara
