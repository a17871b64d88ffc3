// Runs the test host of the page's commands (tovara-ipc-host) for a test:
// on 127.0.0.1 with a port chosen by the system, with the given environment
// changes on top of the test's own. Its standard output (the first line,
// then the log) and standard error go to files of its own. The process is
// killed when the object goes and never outlives the test process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/http.h"
#include "support/temp_dir.h"

namespace tovara::test {

// Path of the built tovara-ipc-host.
std::string ipc_host_binary_path();

class IpcHost {
 public:
  // `env`: variables set (value) or removed (nullopt) for the host only.
  // `listen_arg` false: no --listen of the test's own (the host's default).
  // Throws std::runtime_error when it does not report its address.
  IpcHost(EnvChanges env, std::vector<std::string> extra_args = {}, std::string token = "segredo-do-teste",
          bool listen_arg = true);
  ~IpcHost();
  IpcHost(const IpcHost&) = delete;
  IpcHost& operator=(const IpcHost&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }
  pid_t pid() const { return child_.pid(); }

  // POST /invoke {"cmd": cmd, "args": <args_json>} with the bearer token.
  HttpReply invoke(const std::string& cmd, const std::string& args_json = "{}") const;

  // What the host wrote so far.
  std::string stdout_text() const;
  std::string stderr_text() const;

  // SIGTERM, then SIGKILL after 5 s; gives the exit status as waitpid does.
  int stop();

 private:
  TempDir root_{"tovara-ipc-host-"};
  std::string token_;
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace tovara::test
