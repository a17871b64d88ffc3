#include "support/ipc_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef TOVARA_BINARY_DIR
#error "TOVARA_BINARY_DIR must be defined"
#endif

extern char** environ;

namespace tovara::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr const char* kListenPrefix = "listening on 127.0.0.1:";

}  // namespace

std::string ipc_host_binary_path() { return TOVARA_BINARY_DIR "/src/app/ipc_host/tovara-ipc-host"; }

IpcHost::IpcHost(std::vector<std::pair<std::string, std::optional<std::string>>> env,
                 std::vector<std::string> extra_args, std::string token, bool listen_arg)
    : token_(std::move(token)) {
  std::vector<std::string> args = {ipc_host_binary_path()};
  if (listen_arg) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment, prepared before fork.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    bool replaced = name == "TOVARA_IPC_TOKEN";
    for (auto& [n, value] : env) replaced = replaced || n == name;
    if (!replaced) vars.push_back(v);
  }
  for (auto& [n, value] : env)
    if (value) vars.push_back(n + "=" + *value);
  if (!token_.empty()) vars.push_back("TOVARA_IPC_TOKEN=" + token_);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string out_path = (root_.path() / "stdout.log").string();
  std::string err_path = (root_.path() / "stderr.log").string();
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("open log files: " + std::string(std::strerror(errno)));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(err);
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = stdout_text();
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
      std::string line = text.substr(0, nl);
      if (line.rfind(kListenPrefix, 0) != 0) break;
      port_ = std::stoi(line.substr(std::strlen(kListenPrefix)));
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string first = stdout_text();
  stop();
  throw std::runtime_error("tovara-ipc-host did not start; stdout: \"" + first + "\"; stderr: " + stderr_text());
}

IpcHost::~IpcHost() { stop(); }

HttpReply IpcHost::invoke(const std::string& cmd, const std::string& args_json) const {
  return http_post_json(base_url() + "/invoke", "{\"cmd\":" + json_quote(cmd) + ",\"args\":" + args_json + "}", token_);
}

std::string IpcHost::stdout_text() const {
  try {
    return read_file(root_.path() / "stdout.log");
  } catch (const std::exception&) {
    return "";
  }
}

std::string IpcHost::stderr_text() const {
  try {
    return read_file(root_.path() / "stderr.log");
  } catch (const std::exception&) {
    return "";
  }
}

int IpcHost::stop() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return status;
}

}  // namespace tovara::test
