// A round's cost against rclone's own: `tovara --sync-once` beside a bare
// `rclone bisync` with the same arguments on the same space, for a plain NAS
// space and an encrypted one (a crypt remote over the NAS folder), with
// 10,000 files (and 100,000 with TOVARA_BENCH_LARGE=1; arguments of 10000
// or 100000 run those sizes alone):
//   - a first round (the baseline, the NAS folder empty) against a bare
//     `bisync --resync`, goal <= 1.1;
//   - a round with nothing changed against a bare `bisync`, goal <= 1.05.
// The program and the bare run alternate (which of them goes first changes
// at every pair), and each figure is the median of the ratios of the pairs:
// on a shared machine whose load drifts, the two runs of a pair see the
// same load, and only the ratios mean anything. Beside the time, the
// processor time of each run is compared the same way (it moves far less
// with the machine's load): its processes' user and system time, and the
// benchmark's own while it reads their output, as the program reads
// rclone's.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/spaces_file.h"
#include "sync/bisync_run.h"
#include "sync/failing_files.h"
#include "sync/refresh.h"
#include "sync_devices.h"

using namespace tovara;
using namespace tovara::e2e;
using Clock = std::chrono::steady_clock;

namespace {

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

double load_average() {
  double load[1] = {0};
  (void)getloadavg(load, 1);
  return load[0];
}

template <class F>
double seconds(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User and system time of this process and of its children that ended and
// were waited for.
double cpu_seconds() {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru {};
    ::getrusage(who, &ru);
    total += s(ru.ru_utime) + s(ru.ru_stime);
  }
  return total;
}

// One run: its time, and the processor time it took (the program's
// children, rclone among them, are waited for by it).
struct Sample {
  double wall = 0, cpu = 0;
};

template <class F>
Sample sample(F f) {
  const double cpu0 = cpu_seconds();
  Sample s;
  s.wall = seconds(f);
  s.cpu = cpu_seconds() - cpu0;
  return s;
}

[[noreturn]] void fail(const std::string& what, const ProcessOutput& out) {
  std::fprintf(stderr, "%s failed: %s\n%s%s\n", what.c_str(), out.status.describe().c_str(), out.out.c_str(),
               out.err.c_str());
  std::exit(1);
}

ProcessOutput must_run(const ProcessSpec& cmd, const std::string& what) {
  auto out = run_process(cmd);
  if (!out.ok()) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), out.error().text().c_str());
    std::exit(1);
  }
  if (!out->status.success()) fail(what, *out);
  return *out;
}

// Empties a folder, keeping the folder.
void empty_folder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// Drops bisync's listings, keeping the markers: the next run is a first
// baseline.
void drop_listings(const fs::path& workdir) {
  for (const auto& e : fs::directory_iterator(workdir))
    if (e.path().string().find(".lst") != std::string::npos) fs::remove(e.path());
}

struct Pairs {
  std::vector<Sample> program, bare;
};

// `n` pairs of the program's run and the bare one, `before` run (untimed)
// before each run of either.
template <class Program, class Bare, class Before>
Pairs measure_pairs(int n, Program program, Bare bare, Before before) {
  Pairs p;
  for (int i = 0; i < n; ++i) {
    auto timed_program = [&] {
      before();
      p.program.push_back(sample(program));
    };
    auto timed_bare = [&] {
      before();
      p.bare.push_back(sample(bare));
    };
    if (i % 2 == 0) timed_program(), timed_bare();
    else timed_bare(), timed_program();
  }
  return p;
}

void report(const char* what, const char* floor, const Pairs& p, double goal, double load_before) {
  std::vector<double> ratios, cpu_ratios, program, bare, program_cpu, bare_cpu;
  for (size_t i = 0; i < p.program.size(); ++i) {
    ratios.push_back(p.program[i].wall / p.bare[i].wall);
    cpu_ratios.push_back(p.program[i].cpu / p.bare[i].cpu);
    program.push_back(p.program[i].wall);
    bare.push_back(p.bare[i].wall);
    program_cpu.push_back(p.program[i].cpu);
    bare_cpu.push_back(p.bare[i].cpu);
  }
  std::printf("  %s, %zu pairs (load average %.1f -> %.1f):\n", what, p.program.size(), load_before, load_average());
  std::printf("    tovara --sync-once %.3f s, %s %.3f s (medians)\n", median(program), floor, median(bare));
  std::printf("    ratio of each pair: median %.3f, quartiles %.3f-%.3f (goal <= %.2f)\n", median(ratios),
              quantile(ratios, 0.25), quantile(ratios, 0.75), goal);
  std::printf("    processor time %.3f s against %.3f s; ratio of each pair: median %.3f, quartiles %.3f-%.3f\n",
              median(program_cpu), median(bare_cpu), median(cpu_ratios), quantile(cpu_ratios, 0.25),
              quantile(cpu_ratios, 0.75));
  std::fflush(stdout);
}

void bench_space(bool encrypted, int folders, int files_per_folder, int first_pairs, int unchanged_pairs) {
  MainRoad road(encrypted, 1);
  const Device& a = road.device(0);
  for (int d = 0; d < folders; ++d)
    for (int f = 0; f < files_per_folder; ++f)
      write_text(a.local / ("pasta" + std::to_string(d)) / ("arquivo" + std::to_string(f) + ".txt"),
                 "conteúdo " + std::to_string(d * files_per_folder + f));
  std::printf("%s NAS space, %d files\n", encrypted ? "encrypted" : "plain", folders * files_per_folder);
  std::fflush(stdout);

  const ProcessSpec program = road.program_of(a, {"--sync-once"});
  ProcessOutput out = must_run(program, "first round");
  if (out.out.find("OK: estado=ocioso") == std::string::npos) fail("first round", out);

  // The very command lines a round runs, for the bare rclone.
  road.become(a);
  auto engine = Engine::create();
  if (Status st = refresh_spaces(*engine); !st.ok() || engine->spaces.empty()) {
    std::fprintf(stderr, "refresh failed\n");
    std::exit(1);
  }
  const ActiveSpace space = engine->spaces.list()[0];
  BisyncTuning tuning;
  tuning.filters = run_filters(FailingFiles::load(space.workdir));
  ProcessSpec bare;
  bare.program = "rclone";
  // As the engine's runner starts it: the generated configuration last.
  auto with_config = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--config", engine->gen_conf.string()});
    return args;
  };
  bare.args = with_config(bisync_args(space, tuning, /*baseline=*/true));
  ProcessSpec bare_first = bare;
  bare_first.args = with_config(bisync_args(space, tuning, /*baseline=*/false));

  // First rounds: the NAS folder empty and no listings before each run.
  double load = load_average();
  Pairs first = measure_pairs(
      first_pairs, [&] { must_run(program, "first round"); }, [&] { must_run(bare_first, "bare bisync --resync"); },
      [&] {
        empty_folder(road.nas_folder());
        drop_listings(space.workdir);
      });
  report("first round", "bare rclone bisync --resync", first, 1.1, load);

  // Rounds with nothing changed, from a baseline the program made.
  empty_folder(road.nas_folder());
  drop_listings(space.workdir);
  must_run(program, "first round");
  load = load_average();
  Pairs unchanged = measure_pairs(
      unchanged_pairs, [&] { must_run(program, "round"); }, [&] { must_run(bare, "bare bisync"); }, [] {});
  report("nothing changed", "bare rclone bisync", unchanged, 1.05, load);

  // The program's own part of a round: the space paused (start, refresh,
  // rclone search; no bisync).
  if (!set_space_activated(LocalStore::from_environment(), road.space_id(), false).ok()) std::exit(1);
  std::vector<double> paused, paused_cpu;
  for (int i = 0; i < unchanged_pairs; ++i) {
    Sample s = sample([&] { must_run(program, "paused round"); });
    paused.push_back(s.wall);
    paused_cpu.push_back(s.cpu);
  }
  std::printf("  the program's own part (space paused): %.3f s, processor time %.3f s (medians)\n\n", median(paused),
              median(paused_cpu));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes(argv + 1, argv + argc);
  const char* large = std::getenv("TOVARA_BENCH_LARGE");
  if (sizes.empty()) {
    sizes.push_back("10000");
    if (large && std::string(large) == "1") sizes.push_back("100000");
    else std::printf("(TOVARA_BENCH_LARGE=1 adds the 100,000-file spaces)\n\n");
  }
  for (const auto& size : sizes) {
    for (bool encrypted : {false, true}) {
      if (size == "10000") bench_space(encrypted, 100, 100, 9, 21);
      else if (size == "100000") bench_space(encrypted, 100, 1000, 5, 9);
      else {
        std::fprintf(stderr, "sizes: 10000, 100000\n");
        return 2;
      }
    }
  }
  return 0;
}
