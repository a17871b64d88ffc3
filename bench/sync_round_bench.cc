// A round's overhead: `tovara --sync-once` against a bare `rclone bisync`
// with the same arguments, on the same 10,000-file NAS space, alternating
// the two and comparing medians. The goal is a ratio of at most 1.05.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "control/spaces_file.h"
#include "sync/bisync_run.h"
#include "sync/rclone_path.h"
#include "sync/refresh.h"
#include "sync_devices.h"

using namespace tovara;
using namespace tovara::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kRepeats = 21;

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

// The ratio of each round to the bare run next to it: a machine whose speed
// drifts over the minute the benchmark takes moves both alike.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

template <class F>
double seconds(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// rclone's full path from the search path.
std::string rclone_on_path() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    fs::path candidate = fs::path(dirs.substr(i, j - i)) / "rclone";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    i = j + 1;
  }
  return "rclone";
}

}  // namespace

int main() {
  MainRoad road(/*encrypted=*/false, 1);
  const Device& a = road.device(0);
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kFilesPerFolder; ++f)
      write_text(a.local / ("pasta" + std::to_string(d)) / ("arquivo" + std::to_string(f) + ".txt"),
                 "conteúdo " + std::to_string(d * kFilesPerFolder + f));

  ProcessOutput out;
  double baseline = seconds([&] { out = road.sync_once(a); });
  if (!out.status.success()) {
    std::fprintf(stderr, "first round failed: %s%s\n", out.out.c_str(), out.err.c_str());
    return 1;
  }

  // The very command line the round runs, for the bare rclone.
  road.become(a);
  auto engine = Engine::create();
  // Where a round's own time goes: the search for rclone (it runs
  // `rclone version`) and the refresh (control service, config files).
  double search = seconds([&] { (void)rclone_path(*engine); });
  std::vector<double> refreshes;
  for (int i = 0; i < kRepeats; ++i) refreshes.push_back(seconds([&] { (void)refresh_spaces(*engine); }));
  if (Status st = refresh_spaces(*engine); !st.ok() || engine->spaces.empty()) {
    std::fprintf(stderr, "refresh failed\n");
    return 1;
  }
  ProcessSpec bare;
  bare.program = "rclone";
  {
    const ActiveSpace space = engine->spaces.list()[0];
    BisyncTuning tuning;
    tuning.filters = run_filters(FailingFiles::load(space.workdir));
    bare.args = bisync_args(*engine, space, tuning, /*baseline=*/true);
  }

  // The same round with TOVARA_RCLONE naming rclone, as the windowed mode
  // sets it for an rclone shipped with the program: no `rclone version`.
  ProcessSpec located;
  located.program = tovara_binary();
  located.args = {"--sync-once"};
  located.env = road.env_of(a);
  located.env.push_back({"TOVARA_RCLONE", rclone_on_path()});

  std::vector<double> program, program_located, rclone;
  for (int i = 0; i < kRepeats; ++i) {
    program.push_back(seconds([&] { out = road.sync_once(a); }));
    if (!out.status.success()) {
      std::fprintf(stderr, "round failed: %s%s\n", out.err.c_str(), out.out.c_str());
      return 1;
    }
    program_located.push_back(seconds([&] {
      auto r = run_process(located);
      if (!r.ok() || !r->status.success()) {
        std::fprintf(stderr, "round with TOVARA_RCLONE failed\n");
        std::exit(1);
      }
    }));
    rclone.push_back(seconds([&] {
      auto r = run_process(bare);
      if (!r.ok() || !r->status.success()) {
        std::fprintf(stderr, "bare rclone failed\n");
        std::exit(1);
      }
    }));
  }
  // The program's own part of a round: the same run with the space paused
  // (logging, engine, refresh, rclone search; no bisync).
  std::vector<double> paused;
  road.become(a);
  if (!set_space_activated(LocalStore::from_environment(), road.space_id(), false).ok()) return 1;
  for (int i = 0; i < kRepeats; ++i) paused.push_back(seconds([&] { out = road.sync_once(a); }));
  (void)set_space_activated(LocalStore::from_environment(), road.space_id(), true);

  double p = median(program), r = median(rclone);
  double load[1] = {0};
  (void)getloadavg(load, 1);
  std::printf("round overhead, %d files, median of %d (load average %.1f)\n", kFolders * kFilesPerFolder, kRepeats,
              load[0]);
  std::printf("  first round (baseline, gate, resync): %.3f s\n", baseline);
  std::printf("  tovara --sync-once:                   %.3f s\n", p);
  std::printf("  bare rclone bisync, same arguments:   %.3f s\n", r);
  std::printf("  ratio:                                %.3f (goal <= 1.05)\n", p / r);
  const std::vector<double> paired = ratios(program, rclone);
  std::printf("  ratio of each round to its bare run:  median %.3f, quartiles %.3f-%.3f\n", median(paired),
              quantile(paired, 0.25), quantile(paired, 0.75));
  std::printf("  with TOVARA_RCLONE set:               %.3f s, ratio %.3f\n", median(program_located),
              median(program_located) / r);
  std::printf("  tovara --sync-once, space paused:     %.3f s\n", median(paused));
  std::printf("  of the difference: rclone search %.3f s, refresh %.3f s (median)\n", search, median(refreshes));
  return 0;
}
