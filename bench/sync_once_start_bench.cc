// The fixed cost of a one-shot run: `tovara --sync-once` from start to end
// with no spaces (a device not paired: no request is made, no rclone runs),
// its largest resident set, and the shared objects the dynamic loader
// brings in for it; median of many runs. The one-shot modes load none of
// the window's libraries, which the windowed mode alone brings in with its
// module. `sync_once_start_bench [PROGRAM]` measures another build's
// program (the default is this build's).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"

extern char** environ;

using namespace tovara;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRepeats = 21;

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One run, its output thrown away; the time and memory the kernel counted.
Run run_once(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string flag = "--sync-once";
  char* argv[] = {const_cast<char*>(program.c_str()), flag.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "%s: cannot start (%d)\n", program.c_str(), rc);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s --sync-once failed (status %d)\n", program.c_str(), status);
    std::exit(1);
  }
  return {std::chrono::duration<double>(Clock::now() - t0).count(), usage.ru_maxrss};
}

// The dynamic loader's own account of one run (LD_DEBUG=files, statistics).
std::string loader_report(const std::string& program) {
  ProcessSpec cmd;
  cmd.program = program;
  cmd.args = {"--sync-once"};
  cmd.env = {{"LD_DEBUG", "files,statistics"}};
  auto out = run_process(cmd);
  if (!out.ok() || !out->status.success()) {
    std::fprintf(stderr, "%s --sync-once failed under LD_DEBUG\n", program.c_str());
    std::exit(1);
  }
  return out->err;
}

long count(const std::string& text, const std::regex& pattern) {
  return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
}

long first_number(const std::string& text, const std::regex& pattern) {
  std::smatch m;
  return std::regex_search(text, m, pattern) ? std::stol(m[1].str()) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 1 ? argv[1] : std::string(TOVARA_BINARY_DIR) + "/src/app/tovara";
  // Unpaired whatever the environment says; the first run also makes the
  // per-user key and the configuration folder, which later runs only read.
  ::unsetenv("TOVARA_DEVICE_TOKEN");
  (void)run_once(program);

  std::vector<double> times, rss;
  for (int i = 0; i < kRepeats; ++i) {
    Run r = run_once(program);
    times.push_back(r.seconds);
    rss.push_back(static_cast<double>(r.max_rss_kib));
  }
  std::string report = loader_report(program);
  long objects = count(report, std::regex(R"(file=\S+ \[\d+\];  generating link map)"));
  bool gtk = count(report, std::regex(R"(file=\S*libgtk-3\S* \[\d+\];  generating link map)")) > 0;
  long relocations = first_number(report, std::regex(R"(final number of relocations: (\d+))"));

  std::printf("tovara --sync-once, no spaces (%s), median of %d\n", program.c_str(), kRepeats);
  std::printf("  start to end:            %.3f s\n", median(times));
  std::printf("  max resident set:        %.1f MiB\n", median(rss) / 1024.0);
  std::printf("  shared objects loaded:   %ld (GTK among them: %s)\n", objects, gtk ? "yes" : "no");
  std::printf("  symbol relocations:      %ld\n", relocations);
  return 0;
}
