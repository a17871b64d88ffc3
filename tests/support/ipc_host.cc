/*
 * Starts the built tovara-ipc-host as a child through start_listening and sends it commands as
 * JSON POSTs carrying its bearer token. Its output and error logs live in the object's own
 * temporary folder and are read back on demand.
 */
#include "support/ipc_host.h"

#include <stdexcept>

#ifndef TOVARA_BINARY_DIR
#error "TOVARA_BINARY_DIR must be defined"
#endif

namespace tovara::test {

std::string ipc_host_binary_path() { return TOVARA_BINARY_DIR "/src/app/ipc_host/tovara-ipc-host"; }

IpcHost::IpcHost(EnvChanges env, std::vector<std::string> extra_args, std::string token, bool listen_arg)
    : token_(std::move(token)) {
  ListeningProgram program;
  program.name = "tovara-ipc-host";
  program.argv = {ipc_host_binary_path()};
  // Port 0 lets the system choose; the port actually bound comes back in started.port.
  if (listen_arg) program.argv.insert(program.argv.end(), {"--listen", "127.0.0.1:0"});
  program.argv.insert(program.argv.end(), extra_args.begin(), extra_args.end());
  // The host's token is this object's alone (none when it is empty).
  program.env = std::move(env);
  // An empty token is passed as nullopt, which removes the variable for the host instead of
  // setting it to an empty value.
  program.env.emplace_back("TOVARA_IPC_TOKEN", token_.empty() ? std::nullopt : std::optional<std::string>(token_));
  program.stdout_file = root_.path() / "stdout.log";
  program.stderr_file = root_.path() / "stderr.log";
  ListeningChild started = start_listening(program);
  child_ = std::move(started.process);
  port_ = started.port;
}

IpcHost::~IpcHost() { stop(); }

HttpReply IpcHost::invoke(const std::string& cmd, const std::string& args_json) const {
  // args_json is spliced in as is and must already be JSON; only cmd is quoted, e.g.
  // invoke("list") posts {"cmd":"list","args":{}}.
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

int IpcHost::stop() { return child_.stop(); }

}  // namespace tovara::test
