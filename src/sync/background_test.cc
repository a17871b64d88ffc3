#include "sync/background.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "sync/local_space_testing.h"

namespace tovara {
namespace {

using namespace std::chrono_literals;
using tovara::synctest::eventually;
using tovara::synctest::LocalSpaces;
using tovara::synctest::write_text;
namespace fs = std::filesystem;

// The names of this process's threads, as the system shows them.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.insert(name);
  }
  return out;
}

// The work runs the watcher and the tick on threads of their own (the
// watcher wakes the engine on a change in a space's folder); its owner
// going stops and joins them all, the tick in the middle of its 15 s sleep
// too, and none of them holds the engine after that.
TEST(BackgroundWork, RunsTheEnginesThreadsUntilItsOwnerGoes) {
  LocalSpaces env;
  ActiveSpace a = env.add("a");
  env.engine->dirty = false;
  const auto before = thread_names();
  {
    auto work = start_background_work(env.engine);
    ASSERT_TRUE(work.ok()) << work.error().text();
    // Each thread names itself once it runs.
    for (const char* name : {"tovara-watch", "tovara-tick"})
      EXPECT_TRUE(eventually([&] { return thread_names().count(name) == before.count(name) + 1; }, 30s)) << name;
    ASSERT_TRUE(eventually(
        [&] {
          write_text(a.local / "probe", "p");
          return env.engine->dirty.load();
        },
        30s));
  }
  EXPECT_EQ(env.engine.use_count(), 1);
  const auto after = thread_names();
  for (const char* name : {"tovara-watch", "tovara-tick", "tovara-startup"})
    EXPECT_EQ(after.count(name), before.count(name)) << name;
}

}  // namespace
}  // namespace tovara
