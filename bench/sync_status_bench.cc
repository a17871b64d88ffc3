// The cost of a status snapshot (the window asks for one every 3 s) with
// 100 spaces, some of them held or running, with the device token from the
// environment and from the sealed file.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "control/device_token.h"
#include "support/temp_dir.h"
#include "sync/engine.h"

using namespace tovara;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSpaces = 100;
// The snapshots are timed one by one; the pass that also builds the JSON runs a tenth as many,
// 200.
constexpr int kCalls = 2000;

// Gives the engine 100 activated spaces, alternately personal and shared. Those at multiples of 10
// (0, 10, ..., 90) are held and those at 0, 25, 50 and 75 have progress, so 0 and 50 are both. It
// also notes 20 edits under espaco-1.
void fill(Engine& e) {
  std::vector<SpaceStatus> spaces;
  for (int i = 0; i < kSpaces; ++i) {
    SpaceStatus s;
    s.id = "espaco-" + std::to_string(i);
    s.name = "Espaço número " + std::to_string(i);
    s.kind = i % 2 ? "compartilhado" : "pessoal";
    s.backend_kind = "nas";
    s.local_path = "/home/pessoa/Espacos/" + s.name;
    s.remote_path = "/mnt/nas/tovara/" + s.id;
    s.configured = s.activated = true;
    s.members = {"pessoa@example.com", "outra@example.com"};
    spaces.push_back(s);
    if (i % 10 == 0) e.held.hold(s.id, Preview{1, 2, 3, false, std::nullopt, std::nullopt});
    if (i % 25 == 0) e.progress.set(s.id, Progress{50, 7});
  }
  e.status.set_spaces(std::move(spaces));
  for (int i = 0; i < 20; ++i) e.edits.note("espaco-1::pasta" + std::to_string(i), Clock::now());
}

void measure(const char* label) {
  // A new engine for each call, filled the same way, so the two runs differ only in where main
  // left the device token.
  auto engine = Engine::create();
  fill(*engine);
  std::vector<double> us;
  us.reserve(kCalls);
  size_t sink = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    SyncStatus s = status_snapshot(*engine);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // Summing the counts keeps each snapshot in use; divided by kCalls it prints the spaces in one
    // snapshot.
    sink += s.spaces.size();
  }
  std::sort(us.begin(), us.end());
  // With 2000 sorted samples the median is element 1000 and p99 is element 1980.
  std::printf("  %-32s median %.1f us, p99 %.1f us (%zu)\n", label, us[us.size() / 2], us[us.size() * 99 / 100],
              sink / kCalls);
  std::vector<double> with_json;
  size_t bytes = 0;
  for (int i = 0; i < kCalls / 10; ++i) {
    auto t0 = Clock::now();
    std::string json = sync_status_to_json(status_snapshot(*engine));
    with_json.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    bytes = json.size();
  }
  std::sort(with_json.begin(), with_json.end());
  // The empty label, padded to 32 columns, lines this up under the previous line.
  std::printf("  %-32s with its JSON: median %.1f us (%zu bytes)\n", "", with_json[with_json.size() / 2], bytes);
}

}  // namespace

int main() {
  test::TempDir app("tovara-status-bench-");
  setenv("APPDATA", app.str().c_str(), 1);
  std::printf("status_snapshot with %d spaces, %d calls\n", kSpaces, kCalls);
  setenv("TOVARA_DEVICE_TOKEN", "token-de-bancada", 1);
  measure("token from the environment:");
  // Removed before the second run, so that only the stored token can be found.
  unsetenv("TOVARA_DEVICE_TOKEN");
  // If the token cannot be stored, the second measurement is skipped and the run ends with status
  // 1.
  if (!save_device_token(LocalStore::from_environment(), "token-de-bancada-selado").ok()) {
    std::fprintf(stderr, "could not store the device token\n");
    return 1;
  }
  measure("token from sealed device.token:");
  return 0;
}
