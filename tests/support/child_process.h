// Starting a program that a test talks to over loopback (tovara-control,
// tovara-ipc-host, the S3 server) and waiting until it serves: such a
// program prints "listening on HOST:PORT" as its first line once it accepts
// connections. The child never outlives the test process
// (PR_SET_PDEATHSIG: it also dies when the thread that started it ends, so
// start it on a thread that lives as long as the child is needed). No shell:
// the program is started from its argument vector.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovara::test {

// How long a program has to say where it listens.
inline constexpr std::chrono::seconds kListenTimeout{30};

// Changes to the test's own environment for one child, in order: a value
// sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A started child process. Going away stops it (stop()).
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Lets go of a child that was collected already, without signalling it.
  void release() { pid_ = -1; }

  // SIGTERM, then SIGKILL after 5 s; the exit status as waitpid gives it
  // (0 when no child was running).
  int stop();

 private:
  pid_t pid_ = -1;
};

struct ListeningProgram {
  // How errors name it ("tovara-control").
  std::string name;
  // The program and its arguments. A program without a "/" is looked up on
  // the test's PATH.
  std::vector<std::string> argv;
  EnvChanges env;
  // Its standard output, emptied first: the listening line, then whatever
  // it prints later.
  std::filesystem::path stdout_file;
  // Its standard error, appended to (a restarted program adds to it).
  std::filesystem::path stderr_file;
  // The address its listening line must name.
  std::string host = "127.0.0.1";
};

struct ListeningChild {
  ChildProcess process;
  std::string host;
  int port = 0;
};

// Starts the program (standard input /dev/null) and waits up to
// kListenTimeout for its first line, "listening on HOST:PORT". Throws
// std::runtime_error naming the program, its command line, why (it ended
// first, its first line said something else, or it said nothing in time)
// and what it printed on both outputs; the child is stopped by then.
ListeningChild start_listening(const ListeningProgram& program);

// A process's memory as /proc/PID/status tells it: resident now (VmRSS,
// bytes; 0 when not known) and its peak (VmHWM, KiB; -1 when not known).
std::size_t resident_bytes(pid_t pid);
std::int64_t peak_memory_kib(pid_t pid);

}  // namespace tovara::test
