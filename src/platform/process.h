// Child processes: a program and its argument vector, never a shell.
//
// Two ways to run one:
//  - run_process: to completion, with standard output and standard error
//    collected whole (both pipes drained at once, so a child that fills one
//    of them never blocks);
//  - spawn_process + Child::stream: standard error handed line by line to a
//    callback on the caller's thread while another thread collects standard
//    output (the synchronising rclone run reads its progress this way).
//
// Output is decoded as UTF-8 with invalid sequences replaced by U+FFFD.
// Every child is started with PR_SET_PDEATHSIG = SIGKILL (unless asked not
// to), so it ends when the thread that started it ends, and in particular
// when the program ends however it ends. Keep the Child on the thread that
// spawned it (Linux sends the signal when that thread exits).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace tovara {

// One change to the inherited environment: set `name` to `value`, or remove
// it when `value` is absent.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

enum class StdinMode {
  kEmpty,    // /dev/null
  kInherit,  // the program's own standard input
  kBytes,    // the bytes of ProcessSpec::stdin_bytes, then end of stream
};

struct ProcessSpec {
  // A path, or a bare name looked up in PATH as execvp would.
  std::string program;
  // The arguments after argv[0] (which is `program`), each handed over as is.
  std::vector<std::string> args;
  std::vector<EnvChange> env;
  StdinMode stdin_mode = StdinMode::kEmpty;
  std::string stdin_bytes;
  // Working folder of the child; the program's own when absent.
  std::optional<std::filesystem::path> cwd;
  // Kill the child with SIGKILL when the thread that started it ends.
  bool kill_with_parent = true;
};

// How a child ended.
struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code when `exited`, else the signal number

  bool success() const { return exited && code == 0; }
  // "exit code: 3" or "signal: 9".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output, lossy UTF-8
  std::string err;  // standard error, lossy UTF-8
  // Whether the bytes read were valid UTF-8 before decoding.
  bool out_valid_utf8 = true;
  bool err_valid_utf8 = true;
};

// One line of a child's standard error: the line end (and one carriage
// return before it) removed, decoded as lossy UTF-8.
struct OutputLine {
  std::string text;
  bool valid_utf8 = true;
};

struct StreamedRun {
  ExitStatus status;
  std::string out;  // the whole standard output, lossy UTF-8
  bool out_valid_utf8 = true;
};

// A started child with its pipes. Destroying a Child that has not been
// waited for kills it (SIGKILL) and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Reads standard error to its end, handing each line to `on_line` on this
  // thread, while a thread of its own collects standard output; then waits
  // for the child. Reading goes on to the end of both streams whatever they
  // hold (invalid UTF-8 included), so the child never blocks on a full pipe.
  // Bytes given with StdinMode::kBytes are written first, from the
  // collecting thread. The error is that of waiting for the child.
  Result<StreamedRun> stream(const std::function<void(const OutputLine&)>& on_line);

  // Collects both streams to their end at once, then waits.
  Result<ProcessOutput> collect();

  // Waits for the child without reading its pipes (they are closed first,
  // so a child that still writes gets EPIPE instead of blocking).
  Result<ExitStatus> wait();

  // Sends SIGKILL; the child is still to be waited for (the destructor does).
  void kill();

 private:
  friend Result<Child> spawn_process(const ProcessSpec& cmd);
  void close_pipes();
  void kill_and_reap();

  pid_t pid_ = -1;
  UniqueFd in_fd_;   // write end of the child's standard input (kBytes only)
  UniqueFd out_fd_;  // read end of the child's standard output
  UniqueFd err_fd_;  // read end of the child's standard error
  std::string stdin_bytes_;
};

// The file a program name starts: a bare name is looked up in PATH the way
// execvp does (the first regular, executable file; PATH unset means
// "/usr/local/bin:/usr/bin:/bin"); a name with a slash is taken as it is.
Result<std::string> resolve_program(const std::string& program);

// Starts the child. Fails (with the system's message, os_error_text of
// platform/atomic_file.h: "No such file or directory (os error 2)") when the program cannot be found or executed, or
// a pipe or process cannot be created.
Result<Child> spawn_process(const ProcessSpec& cmd);

// Starts the child and collects its output to the end; the error is that of
// starting it or of waiting for it.
Result<ProcessOutput> run_process(const ProcessSpec& cmd);

}  // namespace tovara
