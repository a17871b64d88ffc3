// What starting a child costs the program: `run_process` of /bin/true from
// a process that holds 0, 100 and 300 MiB of written memory (the windowed
// mode, with WebKit, holds hundreds), beside a plain fork + exec + wait of
// the same program from the same process. A fork copies the page tables
// of the whole process and then every page the parent writes; the
// program's runner should cost about the same whatever the process holds.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/process.h"

using namespace tovara;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSpawns = 40;

template <class F>
double median_ms(F f) {
  std::vector<double> ms;
  for (int i = 0; i < kSpawns; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  ProcessSpec cmd;
  cmd.program = "/bin/true";
  double load[1] = {0};
  (void)getloadavg(load, 1);
  std::printf("starting /bin/true, median of %d (load average %.1f)\n", kSpawns, load[0]);
  std::vector<char> held;
  for (size_t mib : {0, 100, 300}) {
    held.assign(mib << 20, 1);  // written, so each page is the process's own
    double runner = median_ms([&] {
      auto r = run_process(cmd);
      if (!r.ok() || !r->status.success()) {
        std::fprintf(stderr, "run_process failed\n");
        std::exit(1);
      }
      if (!held.empty()) held[0]++;  // the parent goes on writing, as it does
    });
    double forked = median_ms([&] {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (!held.empty()) held[0]++;
      int st = 0;
      ::waitpid(pid, &st, 0);
    });
    std::printf("  %3zu MiB held: run_process %.2f ms, fork + exec %.2f ms\n", mib, runner, forked);
  }
  return 0;
}
