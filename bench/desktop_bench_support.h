// Shared by the desktop benchmarks: a display of their own (they re-run
// themselves through scripts/with-display when there is none), a temporary
// user, and the program started as a child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tovara::bench {

// When DISPLAY is unset, the process is replaced by scripts/with-display, which gets this
// benchmark's own argv with the program path first so it can start the benchmark again under a
// display. execv returns only on failure, so reaching the next lines means the wrapper could not
// be run.
inline void ensure_display(char** argv) {
  if (std::getenv("DISPLAY")) return;
  std::string wrapper = std::string(TOVARA_SOURCE_DIR) + "/scripts/with-display";
  std::vector<char*> args{wrapper.data()};
  for (char** a = argv; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execv(wrapper.c_str(), args.data());
  std::perror("with-display");
  std::exit(1);
}

// Points the user's runtime, settings and config folders into one fresh temporary directory, so
// every instance starts with no saved state. The runtime folder is made 0700, and the setenv calls
// stay in effect for children started later.
struct BenchUser {
  test::TempDir root{"tovara-bench-"};
  BenchUser() {
    std::filesystem::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("TOVARA_WORKER", "http://127.0.0.1:9", 1);
    ::setenv("NO_COLOR", "1", 1);
  }
};

// Forks and returns the child's pid at once, without waiting for the program to be ready. In the
// child, PR_SET_PDEATHSIG kills the program if the benchmark dies first, and stdout and stderr go
// to /dev/null. The args are copied because execv needs non-const char*, and exit code 127 marks a
// failed exec.
inline pid_t start_program(const std::vector<std::string>& args) {
  std::string bin = std::string(TOVARA_BINARY_DIR) + "/src/app/tovara";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv{bin.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Sends SIGTERM and then blocks in waitpid until the child exits and is reaped, so finished runs
// leave no zombie behind.
inline void stop_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
}

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
inline std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tovara::bench
