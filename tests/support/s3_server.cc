#include "support/s3_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#ifndef TOVARA_SOURCE_DIR
#error "TOVARA_SOURCE_DIR must be defined"
#endif

extern char** environ;

namespace tovara::test {

namespace {

namespace fs = std::filesystem;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr const char* kListenPrefix = "listening on 127.0.0.1:";
// How the server's store names the file that holds an object's content.
constexpr std::string_view kObjectSuffix = "._S3rver_object";

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += kDigits[v >> 4];
    out += kDigits[v & 0xf];
  }
  return out;
}

// The first line of the server's standard output, up to the time-out.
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
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

void stop_process(pid_t pid) {
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

S3Server::S3Server(std::string bucket)
    : root_("tovara-s3-"),
      bucket_(std::move(bucket)),
      access_key_id_("AK" + random_hex(8)),
      secret_access_key_(random_hex(20)) {
  const fs::path script = fs::path(TOVARA_SOURCE_DIR) / "tests/support/s3_server.mjs";
  if (!fs::exists(fs::path(TOVARA_SOURCE_DIR) / "node_modules/s3rver/package.json")) {
    throw std::runtime_error("s3rver is not installed in " TOVARA_SOURCE_DIR "/node_modules: run npm ci");
  }
  const fs::path data = root_.make_dir("objects");
  const fs::path err_file = root_ / "stderr.log";

  std::vector<std::string> args = {"node", script.string(), data.string(), bucket_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"S3_ACCESS_KEY_ID=" + access_key_id_,
                                       "S3_SECRET_ACCESS_KEY=" + secret_access_key_};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "S3_", 3) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err < 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("open " + err_file.string() + ": " + std::strerror(errno));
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
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err);
  std::string line = read_first_line(out[0]);
  close(out[0]);
  pid_ = pid;
  if (line.rfind(kListenPrefix, 0) != 0) {
    std::string why = stderr_text();
    stop_process(pid_);
    pid_ = -1;
    throw std::runtime_error("the S3 server did not start (node " + script.string() + "), first line: \"" + line +
                             "\"; stderr: " + why);
  }
  port_ = std::stoi(line.substr(std::strlen(kListenPrefix)));
}

S3Server::~S3Server() {
  if (pid_ > 0) stop_process(pid_);
}

std::string S3Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> S3Server::control_service_args() const {
  return {"--r2-endpoint",          endpoint(),        "--r2-access-key-id", access_key_id_,
          "--r2-secret-access-key", secret_access_key_};
}

std::map<std::string, std::string> S3Server::objects() const {
  std::map<std::string, std::string> out;
  const fs::path top = root_ / "objects" / bucket_;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!it->is_regular_file() || !name.ends_with(kObjectSuffix)) continue;
    fs::path key = fs::relative(it->path().parent_path(), top) / name.substr(0, name.size() - kObjectSuffix.size());
    out[key.lexically_normal().generic_string()] = read_file(it->path());
  }
  return out;
}

std::string S3Server::stderr_text() const {
  try {
    return read_file(root_ / "stderr.log");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace tovara::test
