// Idle cost of the desktop program with its window hidden (--hidden) and
// the page's 3 s status poll running: native process RSS (goal <= 30 MB)
// and CPU of the native process and its web processes together (goal
// <= 0.2 % of one core), over TOVARA_BENCH_IDLE_SECONDS (default 60) after
// a 10 s settling time. The device is paired at the real control service,
// so the page is in the shell and polls, as a person's idle program does.
// Beside RSS it shows the native process's PSS and USS (RSS counts the
// pages of shared libraries that other programs hold too) and each
// process's share of the CPU.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop_bench_support.h"
#include "support/accounts.h"
#include "support/control_service.h"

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

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  int seconds = 60;
  if (const char* s = std::getenv("TOVARA_BENCH_IDLE_SECONDS")) seconds = std::max(1, std::atoi(s));
  bench::BenchUser user;
  test::ControlService service;
  test::TestAccount account = test::register_account(service, "ociosa@example.com");
  test::TestDevice device = test::pair_device(service, account, "PC ocioso");
  ::setenv("TOVARA_WORKER", service.base_url().c_str(), 1);
  ::setenv("TOVARA_DEVICE_TOKEN", device.device_token.c_str(), 1);

  pid_t pid = bench::start_program({"--hidden"});
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::vector<pid_t> procs = family(pid);
  std::vector<long long> t0;
  for (pid_t p : procs) t0.push_back(cpu_ticks(p));
  long peak_rss = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak_rss = std::max(peak_rss, rss_kib(pid));
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Footprint native = footprint(pid);
  // A process that came or went during the run counts for what it used here.
  std::vector<pid_t> now = family(pid);
  std::string split;
  long long total = 0;
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t p : now) {
    auto was = std::find(procs.begin(), procs.end(), p);
    long long used = cpu_ticks(p) - (was == procs.end() ? 0 : t0[was - procs.begin()]);
    total += used;
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.3f %%", split.empty() ? "" : ", ", comm(p).c_str(),
                  100.0 * used / hz / elapsed);
    split += part;
  }
  bench::stop_program(pid);
  double cpu_pct = 100.0 * total / hz / elapsed;
  std::printf(
      "idle, window hidden, %.0f s: native RSS peak %.1f MB (goal <= 30 MB); "
      "CPU of %zu processes %.3f %% of one core (goal <= 0.2 %%)\n",
      elapsed, peak_rss / 1024.0, now.size(), cpu_pct);
  std::printf("  native at the end: RSS %.1f MB, PSS %.1f MB, USS %.1f MB; CPU by process: %s\n", native.rss / 1024.0,
              native.pss / 1024.0, native.uss / 1024.0, split.c_str());
  return 0;
}
