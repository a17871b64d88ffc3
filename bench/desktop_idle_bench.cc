// Idle cost of the desktop program with its window hidden (--hidden) and
// the page's 3 s status poll running: native process RSS (goal <= 30 MB)
// and CPU of the native process and its web processes together (goal
// <= 0.2 % of one core), over TOVARA_BENCH_IDLE_SECONDS (default 60) after
// a 10 s settling time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop_bench_support.h"

using namespace tovara;

namespace {

// utime + stime in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::string stat = bench::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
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

long long family_ticks(pid_t root) {
  long long t = 0;
  for (pid_t p : family(root)) t += cpu_ticks(p);
  return t;
}

long rss_kib(pid_t pid) {
  std::string status = bench::slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  int seconds = 60;
  if (const char* s = std::getenv("TOVARA_BENCH_IDLE_SECONDS")) seconds = std::max(1, std::atoi(s));
  bench::BenchUser user;
  pid_t pid = bench::start_program({"--hidden"});
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long long t0 = family_ticks(pid);
  long peak_rss = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak_rss = std::max(peak_rss, rss_kib(pid));
  }
  long long t1 = family_ticks(pid);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t processes = family(pid).size();
  bench::stop_program(pid);
  double cpu_pct = 100.0 * (t1 - t0) / sysconf(_SC_CLK_TCK) / elapsed;
  std::printf("idle, window hidden, %.0f s: native RSS peak %.1f MB (goal <= 30 MB); "
              "CPU of %zu processes %.3f %% of one core (goal <= 0.2 %%)\n",
              elapsed, peak_rss / 1024.0, processes, cpu_pct);
  return 0;
}
