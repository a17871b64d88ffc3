#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/text.h"
#include "platform/thread.h"

extern char** environ;

namespace tovara {
namespace {

constexpr size_t kReadChunk = 8192;

// Opens a pipe whose both ends close on exec.
Status open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error(os_error_text(errno));
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  return ok_status();
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

struct Decoded {
  std::string text;
  bool valid = true;
};

Decoded decode(std::string_view bytes) {
  Decoded d;
  d.valid = is_valid_utf8(bytes);
  d.text = d.valid ? std::string(bytes) : utf8_lossy(bytes);
  return d;
}

std::vector<std::string> build_environment(const std::vector<EnvChange>& changes) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!vars.count(name)) order.push_back(name);
    vars[name] = eq == std::string_view::npos ? std::string() : std::string(entry.substr(eq + 1));
  }
  for (const auto& c : changes) {
    if (c.value) {
      if (!vars.count(c.name)) order.push_back(c.name);
      vars[c.name] = *c.value;
    } else {
      vars.erase(c.name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = vars.find(name);
    if (it != vars.end()) out.push_back(name + "=" + it->second);
  }
  return out;
}

std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writes the whole buffer to a non-blocking pipe as far as it takes it;
// returns false once the reader has gone (EPIPE, the program ignoring
// SIGPIPE: platform/broken_pipe.h) or on another error.
bool write_some(int fd, std::string_view& rest) {
  bool alive = true;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    alive = false;
    break;
  }
  return alive;
}

// Drains any set of the three pipes at once with poll: writes `input` to
// `in_fd`, collects `out_fd` and `err_fd` to end of stream. A read error
// other than EINTR ends that stream (the fd is closed, so the child sees
// EPIPE rather than blocking). Closes every fd it was given.
void pump(UniqueFd& in_fd, std::string_view input, UniqueFd& out_fd, std::string* out, UniqueFd& err_fd,
          std::string* err) {
  if (in_fd) {
    ::fcntl(in_fd.get(), F_SETFL, ::fcntl(in_fd.get(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) in_fd.reset();
  }
  char buf[kReadChunk];
  while (in_fd || out_fd || err_fd) {
    struct pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd) {
      idx_in = n;
      fds[n++] = {in_fd.get(), POLLOUT, 0};
    }
    if (out_fd) {
      idx_out = n;
      fds[n++] = {out_fd.get(), POLLIN, 0};
    }
    if (err_fd) {
      idx_err = n;
      fds[n++] = {err_fd.get(), POLLIN, 0};
    }
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (!(fds[idx_in].revents & POLLOUT) || !write_some(in_fd.get(), input) || input.empty()) in_fd.reset();
    }
    auto read_into = [&](int idx, UniqueFd& fd, std::string* sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    read_into(idx_out, out_fd, out);
    read_into(idx_err, err_fd, err);
  }
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();
}

Result<ExitStatus> wait_pid(pid_t pid) {
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &wstatus, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return os_error(errno);
  }
  ExitStatus st;
  if (WIFEXITED(wstatus)) {
    st.exited = true;
    st.code = WEXITSTATUS(wstatus);
  } else {
    st.exited = false;
    st.code = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  }
  return st;
}

// The child's code runs in the parent's memory on a stack that is given back
// once it has exec-ed: the sanitizers' bookkeeping of its frames would be
// left behind on memory that is someone else's afterwards.
#define TOVARA_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] TOVARA_CHILD_CODE void child_fail(int report_w, int errnum) {
  ssize_t ignored = ::write(report_w, &errnum, sizeof errnum);
  (void)ignored;
  ::_exit(127);
}

// Child side between its start and exec: only async-signal-safe calls.
[[noreturn]] TOVARA_CHILD_CODE void exec_child(int stdin_src, int out_w, int err_w, int report_w, pid_t parent,
                                               bool kill_with_parent, const char* cwd, const char* path,
                                               char* const* argv, char* const* envp) {
  if (kill_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_w, errno);
    // The parent may have ended before the call above took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  // Signal dispositions and the mask are inherited; give the child defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (stdin_src >= 0 && ::dup2(stdin_src, 0) < 0) child_fail(report_w, errno);
  if (::dup2(out_w, 1) < 0) child_fail(report_w, errno);
  if (::dup2(err_w, 2) < 0) child_fail(report_w, errno);
#ifdef SYS_close_range
  // Whatever else the program holds open must not reach the child.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (cwd && ::chdir(cwd) != 0) child_fail(report_w, errno);
  ::execve(path, argv, envp);
  child_fail(report_w, errno);
  ::_exit(127);
}

// What the child needs between its start and exec.
struct ChildStart {
  int stdin_src, out_w, err_w, report_w;
  pid_t parent;
  bool kill_with_parent;
  const char* cwd;
  const char* path;
  char* const* argv;
  char* const* envp;
  sigset_t parent_mask;
};

TOVARA_CHILD_CODE int child_main(void* arg) {
  const ChildStart& s = *static_cast<const ChildStart*>(arg);
  // The child shares the parent's memory until exec: a handler of the
  // parent's must not run in it, so each signal the parent handles gets its
  // default back before the mask opens (the child's table is its own copy).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  exec_child(s.stdin_src, s.out_w, s.err_w, s.report_w, s.parent, s.kill_with_parent, s.cwd, s.path, s.argv, s.envp);
}

// Starts the child the way posix_spawn does: it runs on a stack of its own
// in the parent's memory, and the parent waits until it has exec-ed. A fork
// would copy the page tables of the whole process (the window's runs to
// hundreds of MiB), and every page the parent then writes would be copied
// once more, for a child that only calls exec. Signals stay blocked in the
// parent meanwhile.
Result<pid_t> start_child(ChildStart& start) {
  constexpr size_t kChildStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return os_error(errno);
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &start.parent_mask);
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &start.parent_mask, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return os_error(clone_errno);
  return pid;
}

}  // namespace

// Looks a bare program name up in PATH the way execvp does; a name with a
// slash is taken as it is. Done before the child starts (start_child), since
// between its start and exec the child may only make async-signal-safe calls.
Result<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return os_error(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  int last_error = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    start = end + 1;
  }
  return os_error(last_error);
}

std::string ExitStatus::describe() const { return (exited ? "exit code: " : "signal: ") + std::to_string(code); }

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_fd_(std::move(o.in_fd_)),
      out_fd_(std::move(o.out_fd_)),
      err_fd_(std::move(o.err_fd_)),
      stdin_bytes_(std::move(o.stdin_bytes_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    in_fd_ = std::move(o.in_fd_);
    out_fd_ = std::move(o.out_fd_);
    err_fd_ = std::move(o.err_fd_);
    stdin_bytes_ = std::move(o.stdin_bytes_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::close_pipes() {
  in_fd_.reset();
  out_fd_.reset();
  err_fd_.reset();
}

void Child::kill_and_reap() {
  close_pipes();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait_pid(pid_);
    pid_ = -1;
  }
}

void Child::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

Result<ExitStatus> Child::wait() {
  close_pipes();
  if (pid_ <= 0) return Error("processo já aguardado");
  auto st = wait_pid(pid_);
  pid_ = -1;
  return st;
}

Result<ProcessOutput> Child::collect() {
  std::string out, err;
  pump(in_fd_, stdin_bytes_, out_fd_, &out, err_fd_, &err);
  auto st = TRY(wait());
  ProcessOutput po;
  po.status = st;
  auto o = decode(out);
  auto e = decode(err);
  po.out = std::move(o.text);
  po.out_valid_utf8 = o.valid;
  po.err = std::move(e.text);
  po.err_valid_utf8 = e.valid;
  return po;
}

Result<StreamedRun> Child::stream(const std::function<void(const OutputLine&)>& on_line) {
  std::string out;
  UniqueFd in_fd = std::move(in_fd_);
  UniqueFd out_fd = std::move(out_fd_);
  std::string input = std::move(stdin_bytes_);

  auto deliver = [&](std::string_view line) {
    auto d = decode(line);
    if (on_line) on_line(OutputLine{std::move(d.text), d.valid});
  };
  // Hands over every complete line of `pending` and keeps the rest.
  auto deliver_lines = [&](std::string& pending) {
    const size_t end = pending.rfind('\n');
    if (end == std::string::npos) return;
    for (std::string_view line : split_lines(std::string_view(pending).substr(0, end + 1))) deliver(line);
    pending.erase(0, end + 1);
  };
  // The last line, which no line feed ends.
  auto deliver_rest = [&](std::string_view rest) {
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    deliver(rest);
  };

  auto drain = start_thread({"tovara-drain"}, [&] {
    UniqueFd none;
    pump(in_fd, input, out_fd, &out, none, nullptr);
  });
  if (!drain.ok()) {
    // No thread to be had: drain everything here, then hand over the lines.
    std::string err;
    pump(in_fd, input, out_fd, &out, err_fd_, &err);
    deliver_lines(err);
    if (!err.empty()) deliver_rest(err);
  }
  if (drain.ok()) {
    // Standard error, line by line, on this thread.
    std::string pending;
    char buf[kReadChunk];
    while (err_fd_) {
      ssize_t got = ::read(err_fd_.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      deliver_lines(pending);
    }
    if (!pending.empty()) deliver_rest(pending);
    err_fd_.reset();
    drain->join();  // standard output is at its end too
  }
  auto st = TRY(wait());
  StreamedRun run;
  run.status = st;
  auto o = decode(out);
  run.out = std::move(o.text);
  run.out_valid_utf8 = o.valid;
  return run;
}

Result<Child> spawn_process(const ProcessSpec& cmd) {
  std::string path = TRY(resolve_program(cmd.program));

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  argv_s.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_s.push_back(a);
  std::vector<std::string> env_s = build_environment(cmd.env);
  std::vector<char*> argv = c_array(argv_s);
  std::vector<char*> envp = c_array(env_s);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  // Every end is closed on each way out; the child's ends right after it starts.
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w, null_in;
  TRY(open_pipe(out_r, out_w));
  TRY(open_pipe(err_r, err_w));
  TRY(open_pipe(rep_r, rep_w));
  int stdin_src = -1;
  switch (cmd.stdin_mode) {
    case StdinMode::kEmpty:
      null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!null_in) return os_error(errno);
      stdin_src = null_in.get();
      break;
    case StdinMode::kBytes:
      TRY(open_pipe(in_r, in_w));
      stdin_src = in_r.get();
      break;
    case StdinMode::kInherit:
      stdin_src = -1;
      break;
  }

  ChildStart start{};
  start.stdin_src = stdin_src;
  start.out_w = out_w.get();
  start.err_w = err_w.get();
  start.report_w = rep_w.get();
  start.parent = ::getpid();
  start.kill_with_parent = cmd.kill_with_parent;
  start.cwd = cmd.cwd ? cwd.c_str() : nullptr;
  start.path = path.c_str();
  start.argv = argv.data();
  start.envp = envp.data();
  pid_t pid = TRY(start_child(start));

  // Parent: the child's ends are its own now.
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  in_r.reset();
  null_in.reset();

  // The report pipe closes on a successful exec; otherwise it carries errno.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(rep_r.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  rep_r.reset();
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    (void)wait_pid(pid);
    return os_error(child_errno);
  }

  Child child;
  child.pid_ = pid;
  child.out_fd_ = std::move(out_r);
  child.err_fd_ = std::move(err_r);
  child.in_fd_ = std::move(in_w);
  if (cmd.stdin_mode == StdinMode::kBytes) child.stdin_bytes_ = cmd.stdin_bytes;
  return child;
}

Result<ProcessOutput> run_process(const ProcessSpec& cmd) {
  Child child = TRY(spawn_process(cmd));
  return child.collect();
}

}  // namespace tovara
