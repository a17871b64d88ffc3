// Runs the real control service (tovara-control) for a test: on 127.0.0.1
// with a port chosen by the system and a data folder of its own. The process
// is killed when the object goes and never outlives the test process
// (PR_SET_PDEATHSIG: it also dies when the thread that started it ends, so
// start it on a thread that lives as long as the object). Passwords are
// hashed with cheap argon2id limits so that tests stay fast; pass
// {"--pwhash-ops", "2", "--pwhash-mem", "67108864"} to get the defaults.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovara::test {

// Path of the built tovara-control (TOVARA_BINARY_DIR "/service/tovara-control"),
// or $TOVARA_CONTROL_BINARY (a benchmark compares another build with it).
std::string control_binary_path();

// Arguments for a service that a test drives a few requests at a time (a
// program's rounds, one page's commands): four workers, enough for that,
// rather than the default 32 threads started for each of the many such
// services a busy machine runs at once. Tests of the service's own
// concurrency keep the default.
inline std::vector<std::string> few_workers(std::vector<std::string> extra_args = {}) {
  extra_args.insert(extra_args.begin(), {"--threads", "4"});
  return extra_args;
}

class ControlService {
 public:
  // Starts the service with a fresh data folder. extra_args are appended to
  // its command line (for example {"--lock-ttl", "2"}). Throws
  // std::runtime_error when it does not start or report its port.
  explicit ControlService(std::vector<std::string> extra_args = {});
  ~ControlService();

  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  // base_url() followed by path (which starts with "/").
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Stops the process (SIGTERM, then SIGKILL after 5 s) and starts it again
  // on the same data folder, on the same port when that port can be bound
  // again (otherwise a new one: read base_url() afterwards).
  void restart();
  // Stops the process; start() brings it back on the same data and port.
  void stop();
  void start();
  bool running() const { return child_.running(); }

  // Standard error of the service so far (it never logs secrets).
  std::string stderr_text() const;

 private:
  void spawn(int port);

  TempDir root_;
  std::filesystem::path data_dir_;
  std::filesystem::path stderr_file_;
  std::vector<std::string> extra_args_;
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace tovara::test
