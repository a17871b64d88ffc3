/*
 * Runs tovara-control as a child process through start_listening. Its data folder and stderr log
 * sit under one temporary root, so stop, start and restart reuse them. The constructor spawns on
 * port 0; later starts try the last port first and fall back to a fresh one.
 */
#include "support/control_service.h"

#include <cstdlib>
#include <stdexcept>

#ifndef TOVARA_BINARY_DIR
#error "TOVARA_BINARY_DIR must be defined"
#endif

namespace tovara::test {

std::string control_binary_path() {
  const char* other = std::getenv("TOVARA_CONTROL_BINARY");
  // A TOVARA_CONTROL_BINARY that is set but empty counts as unset.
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
    // Port 0 on the first spawn lets the system choose. After a stop, port_ still holds the
    // previous port, so the service tries to come back at the same address.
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

void ControlService::stop() { child_.stop(); }

void ControlService::spawn(int port) {
  ListeningProgram program;
  program.name = "tovara-control";
  program.argv = {control_binary_path(), "--listen", "127.0.0.1:" + std::to_string(port), "--data", data_dir_.string(),
                  // Cheap password hashing keeps tests fast; extra_args may override it.
                  "--pwhash-ops", "1", "--pwhash-mem", "8388608"};
  program.argv.insert(program.argv.end(), extra_args_.begin(), extra_args_.end());
  // A test that gives the service an address of its own (--listen HOST:0)
  // expects the listening line to name it.
  for (auto a = extra_args_.begin(); a != extra_args_.end() && a + 1 != extra_args_.end(); ++a) {
    if (*a != "--listen") continue;
    // The host is everything before the last colon, and a bracketed IPv6 host is unwrapped, so
    // "[::1]:0" gives "::1". When --listen appears more than once, the last pair wins.
    std::string host = a[1].substr(0, a[1].rfind(':'));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    program.host = host;
  }
  program.stdout_file = root_.path() / "stdout.log";
  program.stderr_file = stderr_file_;
  ListeningChild started = start_listening(program);
  child_ = std::move(started.process);
  port_ = started.port;
}

}  // namespace tovara::test
