// The folder watcher: arming time and memory for 10,000 and 100,000
// folders, and the latency from a change on disk to the engine's wake flag.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/folder_watch.h"
#include "support/temp_dir.h"
#include "sync/watcher.h"

using namespace tovara;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Resident memory of this process in KiB: stol skips the spaces after "VmRSS:" and stops at " kB";
// -1 when the line is missing.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Slab memory of the whole system, so other activity on the machine also shows in the difference.
long slab_kib() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Slab:", 0) == 0) return std::stol(line.substr(5));
  return -1;
}

// `folders` folders in two levels below the root.
void make_tree(const fs::path& root, int folders) {
  // Folder i goes to d<i/100>/e<i%100>, so 1234 goes to d12/e34, and 10,000 folders also make 100
  // parent folders.
  int per = 100;
  for (int i = 0; i < folders; ++i)
    fs::create_directories(root / ("d" + std::to_string(i / per)) / ("e" + std::to_string(i % per)));
}

void arm(int folders) {
  test::TempDir tmp("tovara-watch-bench-");
  make_tree(tmp.path(), folders);
  // Memory is read after the tree is built, so the differences cover the watcher; the time covers
  // both creating and arming it.
  long rss0 = rss_kib(), slab0 = slab_kib();
  auto t0 = Clock::now();
  auto w = create_folder_watch();
  if (!w.ok()) {
    std::printf("  %d folders: %s\n", folders, w.error().text().c_str());
    return;
  }
  Status st = (*w)->watch_recursive(tmp.path());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long rss1 = rss_kib(), slab1 = slab_kib();
  std::printf("  %6d folders: armed in %.3f s, %zu watches, process memory +%ld KiB, kernel slab about +%ld KiB%s\n",
              folders, secs, (*w)->watched_folders(), rss1 - rss0, slab1 - slab0,
              st.ok() ? "" : (" (" + st.error().text() + ")").c_str());
}

void latency() {
  test::TempDir tmp("tovara-watch-bench-");
  EngineParts parts;
  parts.app_dir = tmp.path() / "app";
  auto engine = std::make_shared<Engine>(std::move(parts));
  ActiveSpace s;
  s.id = "s";
  s.local = tmp.make_dir("local");
  // Ten folders d0..d9, each holding e0..e99, under the space's local folder.
  make_tree(s.local, 1000);
  engine->spaces.add(s);
  engine->dirty = false;
  std::jthread watcher([engine](std::stop_token stop) { watcher_loop(engine, stop); });
  // Armed once a change wakes the engine.
  while (!engine->dirty.exchange(false)) {
    std::ofstream(s.local / "probe") << "p";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Lets wakes still coming from the probe writes arrive before the flag is cleared.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  engine->dirty = false;
  std::vector<double> us;
  for (int i = 0; i < 200; ++i) {
    // Every d0..d9 has an e5, so the file lands in a watched folder; i=37 writes d7/e5/f37.
    fs::path f = s.local / ("d" + std::to_string(i % 10)) / "e5" / ("f" + std::to_string(i));
    auto t0 = Clock::now();
    std::ofstream(f) << "x";
    while (!engine->dirty.exchange(false)) std::this_thread::yield();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // Any further wake from the same write falls in this pause and is cleared, not counted against
    // the next change.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine->dirty = false;
  }
  std::sort(us.begin(), us.end());
  std::printf("  change to wake flag (200 changes, 1,000 folders): median %.0f us, p99 %.0f us, max %.0f us\n",
              us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

}  // namespace

int main() {
  // Trees of 100,000 folders are made and removed in memory: on a disk
  // their removal takes minutes and measures the disk, not the watcher.
  if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  std::printf("folder watcher (trees under %s)\n", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  arm(10000);
  arm(100000);
  latency();
  return 0;
}
