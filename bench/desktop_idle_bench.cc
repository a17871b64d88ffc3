// Idle cost of the desktop program, hidden in the tray (--hidden) and with
// its window shown, each against the floor measured in the same run: a bare
// GTK 3 + WebKitGTK window (bare_webkit_window) showing the same page,
// hidden or shown as the program is. The two run side by side over the same
// intervals (TOVARA_BENCH_IDLE_ROUNDS rounds, default 3, of
// TOVARA_BENCH_IDLE_SECONDS each, default 30, after a 10 s settling time),
// so the machine's load weighs on both alike; the figure is the median of
// the rounds' ratios (goals: hidden <= 1.1x, shown <= 1.5x);
// TOVARA_BENCH_IDLE_WINDOW=hidden or shown runs one of the two. CPU counts each
// process and every process below it (WebKit's web and network processes).
// The device is paired at the real control service, so the program's page
// is in the shell, as a person's idle program is. The hidden run also shows
// the native process's RSS peak, PSS and USS beside the bare window's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "desktop_bench_support.h"
#include "support/accounts.h"
#include "support/control_service.h"

using namespace tovara;

namespace {

// Nanoseconds each thread of a process has run (its schedstat), keyed by
// thread id: clock ticks (10 ms) are too coarse for a window that uses a
// tenth of a percent of a core, a few ticks in a round.
std::map<pid_t, long long> thread_ns(pid_t pid) {
  std::map<pid_t, long long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string tid = e.path().filename();
    std::istringstream in(bench::slurp(e.path().string() + "/schedstat"));
    long long ns = 0;
    if (in >> ns) out[std::stoi(tid)] = ns;
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  std::string stat = bench::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

// The program and every process below it (WebKit's web and network processes).
std::vector<pid_t> family(pid_t root) {
  std::vector<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string n = e.path().filename();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t p = std::stoi(n);
      if (std::find(out.begin(), out.end(), p) != out.end()) continue;
      if (std::find(out.begin(), out.end(), parent_of(p)) != out.end()) {
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

// One "Name:   N kB" field of /proc/PID/status or smaps_rollup (never
// their first line), in KiB.
long field_kib(const std::string& text, const std::string& name) {
  auto at = text.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::stol(text.substr(at + name.size() + 2));
}

long rss_kib(pid_t pid) { return field_kib(bench::slurp("/proc/" + std::to_string(pid) + "/status"), "VmRSS"); }

struct Footprint {
  long rss = 0, pss = 0, uss = 0;
};

Footprint footprint(pid_t pid) {
  std::string r = bench::slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  return {field_kib(r, "Rss"), field_kib(r, "Pss"), field_kib(r, "Private_Clean") + field_kib(r, "Private_Dirty")};
}

std::string comm(pid_t pid) {
  std::string c = bench::slurp("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// The run time of each thread of the family now, with its process.
struct ThreadTime {
  pid_t process;
  long long ns;
};
using Times = std::map<pid_t, ThreadTime>;

Times ticks_of(pid_t root) {
  Times out;
  for (pid_t p : family(root))
    for (const auto& [tid, ns] : thread_ns(p)) out[tid] = {p, ns};
  return out;
}

// Percent of one core that the family used between `before` and now; a
// thread that came in between counts for what it used since (one that
// ended in between is not seen: WebKit's threads live as long as their
// process). `split` gets each process's share.
double used_since(pid_t root, const Times& before, double seconds, std::string* split) {
  std::map<pid_t, long long> by_process;
  long long total = 0;
  for (const auto& [tid, now] : ticks_of(root)) {
    auto was = before.find(tid);
    long long used = now.ns - (was == before.end() ? 0 : was->second.ns);
    total += used;
    by_process[now.process] += used;
  }
  if (split) {
    for (const auto& [p, used] : by_process) {
      char part[96];
      std::snprintf(part, sizeof part, "%s%s %.3f %%", split->empty() ? "" : ", ", comm(p).c_str(),
                    100.0 * used / 1e9 / seconds);
      *split += part;
    }
  }
  return 100.0 * total / 1e9 / seconds;
}

pid_t start_bare(bool hidden, bool poll = false) {
  std::string bin = std::string(TOVARA_BINARY_DIR) + "/bench/bare_webkit_window";
  std::string dist = std::string(TOVARA_DIST_DIR);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv{bin.data(), dist.data()};
    std::string flag = "--hidden";
    if (hidden) argv.push_back(flag.data());
    std::string poll_flag = "--poll";
    if (poll) argv.push_back(poll_flag.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int env_int(const char* name, int fallback) {
  const char* s = std::getenv(name);
  return s ? std::max(1, std::atoi(s)) : fallback;
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  const int seconds = env_int("TOVARA_BENCH_IDLE_SECONDS", 30);
  const int rounds = env_int("TOVARA_BENCH_IDLE_ROUNDS", 3);
  bench::BenchUser user;
  test::ControlService service;
  test::TestAccount account = test::register_account(service, "ociosa@example.com");
  test::TestDevice device = test::pair_device(service, account, "PC ocioso");
  ::setenv("TOVARA_WORKER", service.base_url().c_str(), 1);
  ::setenv("TOVARA_DEVICE_TOKEN", device.device_token.c_str(), 1);

  const char* only = std::getenv("TOVARA_BENCH_IDLE_WINDOW");
  for (bool hidden : {true, false}) {
    const char* how = hidden ? "hidden" : "shown";
    if (only && *only && std::string(only) != how) continue;
    pid_t program = bench::start_program(hidden ? std::vector<std::string>{"--hidden"} : std::vector<std::string>{});
    pid_t bare = start_bare(hidden);
    // Shown, the page follows the engine every 3 s: a second floor does that
    // poll and nothing else.
    pid_t polling = hidden ? 0 : start_bare(hidden, true);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::vector<double> ratios, mine, floor, poll_floor, poll_ratios;
    std::string split_program, split_bare, split_poll;
    long peak_rss = 0, bare_peak_rss = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t_program = ticks_of(program);
      auto t_bare = ticks_of(bare);
      auto t_poll = polling ? ticks_of(polling) : Times{};
      auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        peak_rss = std::max(peak_rss, rss_kib(program));
        bare_peak_rss = std::max(bare_peak_rss, rss_kib(bare));
      }
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      bool last = r + 1 == rounds;
      double p = used_since(program, t_program, elapsed, last ? &split_program : nullptr);
      double b = used_since(bare, t_bare, elapsed, last ? &split_bare : nullptr);
      mine.push_back(p);
      floor.push_back(b);
      // A floor that used nothing measurable in a round gives no ratio for it.
      if (b > 0) ratios.push_back(p / b);
      if (polling) {
        double q = used_since(polling, t_poll, elapsed, last ? &split_poll : nullptr);
        poll_floor.push_back(q);
        if (q > 0) poll_ratios.push_back(p / q);
      }
    }
    Footprint native = footprint(program);
    Footprint bare_native = footprint(bare);
    bench::stop_program(program);
    bench::stop_program(bare);
    if (polling) bench::stop_program(polling);
    std::printf(
        "idle, window %s, %d x %d s: program %.3f %% of one core, bare GTK+WebKitGTK window %.3f %% (medians); "
        "ratio %s (goal <= %s)\n",
        how, rounds, seconds, median(mine), median(floor),
        ratios.empty() ? "n/a" : (std::to_string(median(ratios)).substr(0, 4) + "x").c_str(), hidden ? "1.1x" : "1.5x");
    std::printf("  last round by process: program: %s; bare: %s\n", split_program.c_str(), split_bare.c_str());
    if (polling) {
      std::printf("  against the bare window that polls as the page does (one reply every 3 s): %.3f %%, ratio %s\n",
                  median(poll_floor),
                  poll_ratios.empty() ? "n/a" : (std::to_string(median(poll_ratios)).substr(0, 4) + "x").c_str());
      std::printf("  last round by process: polling bare window: %s\n", split_poll.c_str());
    }
    if (hidden) {
      // Most of a GTK + WebKitGTK process's resident memory is the
      // libraries' pages, shared with every such process: the bare window's
      // figures are the floor.
      std::printf(
          "  native RSS peak %.1f MB, at the end RSS %.1f MB, PSS %.1f MB, USS %.1f MB; "
          "bare window: RSS peak %.1f MB, at the end RSS %.1f MB, PSS %.1f MB, USS %.1f MB\n",
          peak_rss / 1024.0, native.rss / 1024.0, native.pss / 1024.0, native.uss / 1024.0, bare_peak_rss / 1024.0,
          bare_native.rss / 1024.0, bare_native.pss / 1024.0, bare_native.uss / 1024.0);
    }
  }
  return 0;
}
