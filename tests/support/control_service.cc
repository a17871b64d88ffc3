#include "support/control_service.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef TOVARA_BINARY_DIR
#error "TOVARA_BINARY_DIR must be defined"
#endif

namespace tovara::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr const char* kListenPrefix = "listening on 127.0.0.1:";

// Reads the service's first line of standard output, up to the time-out.
std::string read_first_line(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return line;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string control_binary_path() {
  const char* other = std::getenv("TOVARA_CONTROL_BINARY");
  return other && *other ? other : TOVARA_BINARY_DIR "/service/tovara-control";
}

ControlService::ControlService(std::vector<std::string> extra_args)
    : root_("tovara-control-"), extra_args_(std::move(extra_args)) {
  data_dir_ = root_.path() / "data";
  stderr_file_ = root_.path() / "stderr.log";
  std::filesystem::create_directories(data_dir_);
  spawn(0);
}

ControlService::~ControlService() { stop(); }

std::string ControlService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ControlService::url(const std::string& path) const { return base_url() + path; }

std::string ControlService::stderr_text() const {
  try {
    return read_file(stderr_file_);
  } catch (const std::exception&) {
    return "";
  }
}

void ControlService::start() {
  if (running()) return;
  int old = port_;
  try {
    spawn(old);
  } catch (const std::runtime_error&) {
    if (old == 0) throw;
    spawn(0);  // the old port could not be bound again
  }
}

void ControlService::restart() {
  stop();
  start();
}

void ControlService::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!wait_exit(pid_, kStopGrace)) {
    kill(pid_, SIGKILL);
    wait_exit(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

void ControlService::spawn(int port) {
  std::vector<std::string> args = {control_binary_path(), "--listen", "127.0.0.1:" + std::to_string(port), "--data",
                                   data_dir_.string(),
                                   // Cheap password hashing keeps tests fast; extra_args may override it.
                                   "--pwhash-ops", "1", "--pwhash-mem", "8388608"};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  int err = open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err < 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("open " + stderr_file_.string() + ": " + std::strerror(errno));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    close(err);
    throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err);
  std::string line = read_first_line(out[0]);
  // The service writes nothing more to standard output; closing our end is safe.
  close(out[0]);
  pid_ = pid;
  if (line.rfind(kListenPrefix, 0) != 0) {
    stop();
    throw std::runtime_error("tovara-control did not start (" + control_binary_path() + "), first line: \"" + line +
                             "\"; stderr: " + stderr_text());
  }
  port_ = std::stoi(line.substr(std::strlen(kListenPrefix)));
}

}  // namespace tovara::test
