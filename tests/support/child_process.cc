/*
 * Starts a server program as a child process with its output sent to files, waits for it to
 * announce its port on its first stdout line, and stops it with SIGTERM and then SIGKILL.
 * start_listening prepares all argv and environment strings before forking, then polls the stdout
 * file through a separate read descriptor until it finds a port line, sees the child exit, or
 * reaches kListenTimeout. ChildProcess holds the pid, and stop() reaps it. resident_bytes and
 * peak_memory_kib read a process's memory figures from /proc.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/temp_dir.h"

// The process's current environment, copied by environment_with as the base for the child's.
extern char** environ;

namespace tovara::test {
namespace {

// Time between SIGTERM and SIGKILL in stop().
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr std::string_view kListenPrefix = "listening on ";

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd open_or_throw(const std::filesystem::path& file, int flags) {
  // O_CLOEXEC keeps these descriptors out of the exec'd program except where dup2 places a copy on
  // stdout or stderr.
  int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + file.string() + ": " + std::strerror(errno));
  return Fd(fd);
}

// The program as exec takes it: a path as given, a bare name found on the
// test's PATH (as a shell would find it, without one).
std::string resolve_program(const ListeningProgram& p) {
  const std::string& program = p.argv.at(0);
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // An empty PATH entry means the current directory, e.g. "/a::/b" tries /a, then ., then /b; an
  // unset or empty PATH falls back to "/bin:/usr/bin".
  std::string_view dirs = path && *path ? path : "/bin:/usr/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::runtime_error(p.name + " did not start: " + program + " is not on PATH");
}

// The test's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string& name = change.first;
    // Removes any existing entry with exactly this name (the text before '='), then adds the new
    // value unless the change holds none, which leaves the variable unset.
    std::erase_if(vars, [&name](const std::string& v) { return v.compare(0, v.find('='), name) == 0; });
    if (change.second) vars.push_back(name + "=" + *change.second);
  }
  return vars;
}

// The pointers point into the strings' buffers, so texts must outlive them and stay unchanged; the
// trailing null ends the array as execve requires.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::optional<int> parse_port(std::string_view digits) {
  // One to five decimal digits from 1 to 65535: "8080" gives 8080, "080" gives 80, and "70000",
  // "8080\r" or "" give nothing.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "it ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "it was killed by signal " + std::to_string(WTERMSIG(status));
  return "it ended";
}

std::string text_of(const std::filesystem::path& file) {
  try {
    // An unreadable file gives an empty text, so an error message can still be built.
    return read_file(file);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child already held is stopped before this object takes the other's pid, and the other is
    // left holding -1.
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

int ChildProcess::stop() {
  // Nothing is held, or the child was already reaped: status 0.
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (true) {
    // A return of 0 means the child is still running, so it is polled again after kPollInterval.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      status = 0;  // already collected: nothing more to learn
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // Blocks until the killed child is reaped, retrying when a signal interrupts the wait.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  pid_ = -1;
  // The raw wait status, to be read with the W* macros.
  return status;
}

ListeningChild start_listening(const ListeningProgram& p) {
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls until exec.
  std::string program = resolve_program(p);
  std::vector<std::string> args = p.argv;
  std::vector<char*> argv = pointers_to(args);
  std::vector<std::string> vars = environment_with(p.env);
  std::vector<char*> envp = pointers_to(vars);
  std::string command;
  for (const auto& a : p.argv) command += (command.empty() ? "" : " ") + a;

  // Truncated so the reader sees only this run's output, while stderr is appended to.
  Fd out = open_or_throw(p.stdout_file, O_WRONLY | O_CREAT | O_TRUNC);
  Fd err = open_or_throw(p.stderr_file, O_WRONLY | O_CREAT | O_APPEND);
  // A separate read descriptor on the same file, at offset 0, follows what the child writes.
  Fd reader = open_or_throw(p.stdout_file, O_RDONLY);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(p.name + ": fork: " + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
    // stdin comes from /dev/null, so the child never waits on the test's input.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ListeningChild started{ChildProcess(pid), p.host, 0};

  const std::string prefix = std::string(kListenPrefix) + p.host + ":";
  std::string printed;
  std::string why = "it said nothing in " + std::to_string(kListenTimeout.count()) + " s";
  auto read_more = [&] {
    char buf[4096];
    ssize_t n;
    // Reads up to the current end of the file, where read returns 0, retrying on EINTR; a later
    // call picks up at the same offset.
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) printed.append(buf, static_cast<size_t>(n));
  };
  auto deadline = std::chrono::steady_clock::now() + kListenTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    read_more();
    // Only the first complete line is judged: either it carries the port or the start fails.
    if (size_t nl = printed.find('\n'); nl != std::string::npos) {
      std::string_view line = std::string_view(printed).substr(0, nl);
      std::optional<int> port;
      if (line.starts_with(prefix)) port = parse_port(line.substr(prefix.size()));
      if (port) {
        started.port = *port;
        return started;
      }
      why = "its first line is not \"" + prefix + "PORT\"";
      break;
    }
    int status = 0;
    // The child ended before printing a full line, and this waitpid has already reaped it.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      started.process.release();
      why = describe_exit(status);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Whatever went wrong, the child is stopped and any final output is read before throwing, so the
  // message includes both stdout and stderr.
  started.process.stop();
  read_more();
  throw std::runtime_error(p.name + " did not start (" + command + "): " + why + "; stdout: \"" + printed +
                           "\"; stderr: " + text_of(p.stderr_file));
}

namespace {

// The figure of a /proc/PID/status field, in KiB; -1 when not there.
std::int64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The name must be followed directly by ':', so "VmRSS" never matches a longer field name.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      // strtoll skips the padding, so "VmRSS:    1234 kB" gives 1234.
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

std::size_t resident_bytes(pid_t pid) {
  std::int64_t kib = status_kib(pid, "VmRSS");
  // KiB to bytes, e.g. 1234 gives 1263616; a missing field gives 0.
  return kib < 0 ? 0 : static_cast<std::size_t>(kib) * 1024;
}

std::int64_t peak_memory_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

}  // namespace tovara::test
