// How long an edit takes to reach the other computer: two computers running
// the program's background work (tovara-ipc-host --background: the folder
// watcher, the 15 s tick, the start-up reset, as the desktop program runs
// them), the real control service, a plain NAS space on a local folder.
// From a write on A to the same bytes on B, it prints the median, p90 and
// maximum of
//   - lone edits, each after both computers were quiet for 45 s
//     (TOVARA_BENCH_LONE_EDITS, 6), and
//   - a burst of edits 3-25 s apart (TOVARA_BENCH_BURST_EDITS, 10),
// at 10 and 10,000 files; then the share of a core the idle looks at the
// NAS cost at 10,000 and 100,000 files (one look's time, and how often the
// tick takes it). Goals: a lone edit within 30 s at p90 (the two computers'
// 15 s ticks are the floor), the idle looks under 1 % of a core at 100,000
// files. TOVARA_BENCH_SIZES (say "10") runs only some of the sizes.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ipc_host.h"
#include "sync/remote_stamp.h"
#include "sync/tick.h"
#include "sync_devices.h"

using namespace tovara;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

bool size_wanted(int files) {
  const char* v = std::getenv("TOVARA_BENCH_SIZES");
  if (!v || !*v) return true;
  std::istringstream in(v);
  for (std::string s; std::getline(in, s, ',');)
    if (std::atoi(s.c_str()) == files) return true;
  return false;
}

void fill(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i)
    e2e::write_text(root / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"),
                    "conteúdo " + std::to_string(i));
}

struct Figures {
  double median = 0, p90 = 0, max = 0;
  int lost = 0;  // edits that had not arrived after the time allowed
};

Figures figures_of(std::vector<double> s, int lost) {
  Figures f;
  f.lost = lost;
  if (s.empty()) return f;
  std::sort(s.begin(), s.end());
  auto at = [&](double q) { return s[std::min(s.size() - 1, static_cast<size_t>(q * (s.size() - 1) + 0.5))]; };
  f.median = at(0.5);
  f.p90 = at(0.9);
  f.max = s.back();
  return f;
}

void print(const char* what, int files, const Figures& f, int count) {
  std::printf("%-28s %6d files: median %5.1f s  p90 %5.1f s  max %5.1f s  (%d edits%s)\n", what, files, f.median, f.p90,
              f.max, count, f.lost ? ", some never arrived" : "");
  std::fflush(stdout);
}

// An edit written on A at `at`, waited for on B.
struct Edit {
  fs::path on_a, on_b;
  std::string text;
  Clock::time_point at{};
  bool arrived = false;
};

// Writes each edit at its offset from now and waits until every one is on B
// (or 120 s after the last write); gives the seconds each one took.
std::vector<double> propagate(std::vector<Edit>& edits, const std::vector<Clock::duration>& offsets, int& lost) {
  const auto start = Clock::now();
  size_t written = 0;
  std::vector<double> out;
  Clock::time_point last_write = start;
  while (true) {
    const auto now = Clock::now();
    if (written < edits.size() && now >= start + offsets[written]) {
      Edit& e = edits[written++];
      e2e::write_text(e.on_a, e.text);
      e.at = Clock::now();
      last_write = e.at;
    }
    bool pending = written < edits.size();
    for (size_t i = 0; i < written; ++i) {
      Edit& e = edits[i];
      if (e.arrived) continue;
      if (e2e::read_text(e.on_b) == e.text) {
        e.arrived = true;
        out.push_back(std::chrono::duration<double>(Clock::now() - e.at).count());
      } else {
        pending = true;
      }
    }
    if (!pending) break;
    if (written == edits.size() && Clock::now() - last_write > 120s) break;
    std::this_thread::sleep_for(50ms);
  }
  lost = static_cast<int>(edits.size() - out.size());
  return out;
}

test::EnvChanges host_env(const e2e::MainRoad& road, const e2e::Device& d) {
  test::EnvChanges out;
  for (const auto& e : road.env_of(d)) out.emplace_back(e.name, e.value);
  return out;
}

void propagation(int files, int lone, int burst) {
  e2e::MainRoad road(/*encrypted=*/false);
  const e2e::Device& a = road.device(0);
  const e2e::Device& b = road.device(1);
  fill(a.local, files);
  e2e::write_text(a.local / "pasta" / "nota.txt", "início");
  if (!road.sync_once(a).status.success() || !road.sync_once(b).status.success()) {
    std::fprintf(stderr, "the first rounds failed\n");
    std::exit(1);
  }
  test::IpcHost host_a(host_env(road, a), {"--background"});
  test::IpcHost host_b(host_env(road, b), {"--background"});
  std::this_thread::sleep_for(45s);  // each host's first rounds, over by then

  std::vector<double> lone_s;
  int lone_lost = 0;
  for (int i = 0; i < lone; ++i) {
    std::vector<Edit> one{{a.local / "pasta" / "nota.txt",
                           b.local / "pasta" / "nota.txt",
                           "edição sozinha " + std::to_string(i) + " de " + std::to_string(files),
                           {},
                           false}};
    int lost = 0;
    auto s = propagate(one, {Clock::duration::zero()}, lost);
    lone_s.insert(lone_s.end(), s.begin(), s.end());
    lone_lost += lost;
    std::this_thread::sleep_for(45s);  // both quiet again
  }
  print("lone edit, A -> B", files, figures_of(lone_s, lone_lost), lone);

  std::mt19937 rng(files);
  std::uniform_int_distribution<int> gap_ms(3000, 25000);
  std::vector<Edit> edits;
  std::vector<Clock::duration> offsets;
  Clock::duration t{};
  for (int i = 0; i < burst; ++i) {
    const std::string name = "rajada-" + std::to_string(i) + ".txt";
    edits.push_back({a.local / "pasta" / name, b.local / "pasta" / name, "rajada " + std::to_string(i), {}, false});
    offsets.push_back(t);
    t += std::chrono::milliseconds(gap_ms(rng));
  }
  int burst_lost = 0;
  auto s = propagate(edits, offsets, burst_lost);
  print("burst, 3-25 s apart, A -> B", files, figures_of(s, burst_lost), burst);
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The idle look the tick takes at a NAS folder of `files` files: its time
// (the median of several, the page cache warm, as on an idle computer),
// how often the tick takes it, and the share of a core that makes.
void idle_looks(int files) {
  test::TempDir tmp{"tovara-bench-looks-"};
  const fs::path nas = tmp.make_dir("nas");
  fill(nas, files);
  ActiveSpace space;
  space.id = "s";
  space.backend_kind = "nas";
  space.nas_path = nas.string();
  remote_stamp(space);  // the cache warm
  std::vector<double> wall, cpu;
  for (int i = 0; i < 7; ++i) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    remote_stamp(space);
    wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu.push_back(cpu_seconds() - c0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  const double look = wall[wall.size() / 2];
  const auto spacing = std::max<Clock::duration>(
      look_spacing(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(look))), kTickInterval);
  const double every = std::chrono::duration<double>(spacing).count();
  std::printf(
      "idle look at the NAS      %6d files: %6.1f ms (%.1f ms of processor), every %4.0f s: %.2f %% of a core "
      "(goal < 1 %%)\n",
      files, look * 1000, cpu[cpu.size() / 2] * 1000, every, 100.0 * cpu[cpu.size() / 2] / every);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const int lone = env_int("TOVARA_BENCH_LONE_EDITS", 6);
  const int burst = env_int("TOVARA_BENCH_BURST_EDITS", 10);
  for (int files : {10, 10000})
    if (size_wanted(files)) propagation(files, lone, burst);
  for (int files : {10000, 100000})
    if (size_wanted(files)) idle_looks(files);
  return 0;
}
