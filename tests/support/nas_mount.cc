/*
 * Mounts a FUSE share by running tovara-test-nasfs in the foreground as a child, with switches
 * chosen from NasShareKind, and polls /proc/self/mountinfo until the mount point appears. The
 * helper's standard error goes to a log beside the mount point, which is quoted when mounting
 * fails. The destructor unmounts through fusermount3 first, waits for the helper to end by itself,
 * then stops it and deletes the log. nas_share_unavailable probes once per process with a trial
 * mount and keeps the answer.
 */
#include "support/nas_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tovara::test {
namespace {

namespace fs = std::filesystem;

// Bounds both the wait for the mount to appear and the wait for the helper to exit after
// unmounting; kPoll is the sleep between checks.
constexpr std::chrono::seconds kMountTimeout{10};
constexpr std::chrono::milliseconds kPoll{20};

std::string helper_program() { return std::string(TOVARA_BINARY_DIR) + "/tests/tovara-test-nasfs"; }

// Whether the kernel lists a mount at this folder (mountinfo's fifth field;
// the folders tests make hold no blanks, which it would escape).
bool mounted_at(const fs::path& at) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The fields are mount id, parent id, major:minor, root and mount point; the fifth is compared
    // as an exact string, so `at` must be canonical, as the constructor makes it.
    if ((fields >> id >> parent >> dev >> root >> point) && point == at.string()) return true;
  }
  return false;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program to its end (no shell), its output to /dev/null; its status.
int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal interrupting waitpid just retries; the result is the raw wait status, so 0 means exit
  // code 0, and -1 means fork failed.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

NasShare::NasShare(const fs::path& backing, const fs::path& at, const NasShareKind& kind)
    : backing_(fs::canonical(backing)), at_(fs::canonical(at)) {
  std::vector<std::string> argv = {helper_program()};
  if (kind.case_insensitive) argv.push_back("--case-insensitive");
  if (kind.refuses_names)
    argv.push_back(kind.refuse_errno == EINVAL ? "--refuse-names=EINVAL" : "--refuse-names=EPERM");
  if (kind.mtime_2s) argv.push_back("--mtime-2s");
  if (kind.own_mtimes) argv.push_back("--own-mtimes");
  if (kind.refuses_times) argv.push_back("--refuse-times");
  // -f is libfuse's foreground switch, so the forked pid stays the process that serves the mount
  // and can be waited on.
  argv.insert(argv.end(), {backing_.string(), at_.string(), "-f"});
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const fs::path log = at_.string() + ".nasfs.log";
  // O_CLOEXEC keeps this descriptor out of other children; the copy dup2 makes as the child's
  // standard error lacks that flag and survives execv.
  int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) throw std::runtime_error("tovara-test-nasfs: " + log.string() + ": " + std::strerror(errno));
  // Taken before fork so the child can tell if the parent died before PR_SET_PDEATHSIG took
  // effect: getppid then differs and the child exits at once.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(err);
    throw std::runtime_error(std::string("tovara-test-nasfs: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Ended with the test: SIGTERM lets it unmount on its way out.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
    }
    ::dup2(err, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(err);
  // The pid is handed to helper_ so the destructor can wait on it; the failure path below stops it
  // before throwing.
  helper_ = ChildProcess(pid);

  const auto deadline = std::chrono::steady_clock::now() + kMountTimeout;
  std::string why = "not mounted in " + std::to_string(kMountTimeout.count()) + " s";
  while (std::chrono::steady_clock::now() < deadline) {
    // Success returns with the helper still running, since it must keep serving the mount.
    if (mounted_at(at_)) return;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Its status was already collected here, so helper_ lets go of the pid before the stop
      // below.
      helper_.release();
      // e.g. an exit with code 1 gives "it ended with exit code 1".
      why = WIFEXITED(status) ? "it ended with exit code " + std::to_string(WEXITSTATUS(status))
                              : "it ended on signal " + std::to_string(WTERMSIG(status));
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  helper_.stop();
  // The log's whole text ends the message, so the helper's own complaint shows in the test's
  // failure.
  throw std::runtime_error("tovara-test-nasfs did not mount " + at_.string() + ": " + why + "; " + text_of(log));
}

NasShare::~NasShare() {
  // Unmounted first (the helper then ends by itself), so that the folders
  // below can be removed; a lazy unmount when something still holds it.
  if (run_quietly({"fusermount3", "-u", at_.string()}) != 0) run_quietly({"fusermount3", "-u", "-z", at_.string()});
  // The helper is polled with WNOHANG for up to kMountTimeout, so the stop below only has work
  // when it hung after the unmount.
  const auto deadline = std::chrono::steady_clock::now() + kMountTimeout;
  while (helper_.running() && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(helper_.pid(), &status, WNOHANG) == helper_.pid()) {
      helper_.release();
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  helper_.stop();
  std::error_code ec;
  // The error_code overload keeps a missing log from throwing out of the destructor.
  fs::remove(at_.string() + ".nasfs.log", ec);
}

std::optional<std::string> nas_share_unavailable() {
  // The lambda runs once per process and its answer is kept; if it throws, as it does for root,
  // the static stays uninitialised and the next call probes again.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::access(helper_program().c_str(), X_OK) != 0)
      return "tovara-test-nasfs was not built (libfuse3-dev missing: scripts/install-deps)";
    if (::access("/dev/fuse", F_OK) != 0) return "no /dev/fuse here: this system mounts no FUSE file system";
    // The trial share is built and destroyed inside the try, so it is unmounted again before tmp
    // removes its folders.
    TempDir tmp("tovara-nasfs-");
    try {
      NasShare share(tmp.make_dir("backing"), tmp.make_dir("share"), {});
    } catch (const std::exception& e) {
      // Root mounts it whenever /dev/fuse is there: a failure then is the
      // test's to report, not a reason to skip.
      if (::geteuid() == 0) throw;
      // e.what() carries the constructor's reason, the helper's log included.
      return std::string("an ordinary user cannot mount FUSE here (fusermount3): ") + e.what();
    }
    return std::nullopt;
  }();
  return why;
}

}  // namespace tovara::test
