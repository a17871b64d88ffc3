// tovara-ipc-host: the page's commands, with the real engine, answered over
// loopback HTTP for tests (the page in a browser, black-box tests). It is
// never started by the desktop program.
//
//   TOVARA_IPC_TOKEN=... tovara-ipc-host [--listen 127.0.0.1:0] [--background]
//                                        [--picked-folder PATH]
//
// The first line it prints is "listening on HOST:PORT". It reads the same
// environment as the program (APPDATA, TOVARA_WORKER, TOVARA_DEVICE_TOKEN,
// TOVARA_RCLONE, ...). --background starts the engine's background work
// (folder watcher, periodic tick, start-up read-only reset) through the
// same start_background_work (sync/background.h) as the desktop program.
// --picked-folder makes the folder picker answer PATH (there is no dialog
// here; without it pick_folder answers null). SIGINT or SIGTERM end it with
// status 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/ipc_host/ipc_server.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "sync/background.h"
#include "sync/edit_locks.h"
#include "sync/engine.h"

namespace {

constexpr int kUsageStatus = 2;

int usage(const std::string& why) {
  std::cerr << "tovara-ipc-host: " << why << "\n"
            << "uso: TOVARA_IPC_TOKEN=... tovara-ipc-host [--listen 127.0.0.1:0] [--background] "
               "[--picked-folder PATH]\n";
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovara;
  std::string listen = "127.0.0.1:0";
  bool background = false;
  std::optional<std::string> picked;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--listen" && i + 1 < args.size()) listen = args[++i];
    else if (args[i] == "--background") background = true;
    else if (args[i] == "--picked-folder" && i + 1 < args.size()) picked = args[++i];
    else return usage("argumento desconhecido: " + args[i]);
  }
  const char* token = std::getenv(kIpcTokenEnv);
  if (!token || !*token) return usage(std::string(kIpcTokenEnv) + " ausente: o host não atende sem ele");

  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen espera HOST:PORTA");
  std::string host = listen.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    return usage("porta inválida: " + listen.substr(colon + 1));
  }

  // The signals that end the host are taken by sigwait only; every thread
  // started from here inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A test that stops reading our output (or a client that hangs up) must
  // not end the host.
  signal(SIGPIPE, SIG_IGN);

  if (Status st = log::init(log::FilterSource::kEnvironment); !st.ok()) {
    std::cerr << st.error().text() << std::endl;
    return 1;
  }

  // Bound before anything logs (creating the engine may), so that the
  // first line is the address.
  IpcServer server(token);
  auto bound = server.bind(host, port);
  if (!bound.ok()) {
    std::cerr << "tovara-ipc-host: " << bound.error().text() << std::endl;
    return 1;
  }
  std::cout << "listening on " << host << ":" << *bound << std::endl;

  std::shared_ptr<Engine> engine = Engine::create();
  CommandHost command_host;
  if (picked) {
    command_host.pick_folder = [folder = *picked](std::string, std::function<void(std::optional<std::string>)> done) {
      done(folder);
    };
  }
  Dispatcher dispatcher(engine, std::move(command_host));

  auto refused = [](const Error& e) {
    std::cerr << "tovara-ipc-host: " << e.text() << std::endl;
    return 1;
  };
  std::optional<BackgroundWork> background_work;
  if (background) {
    auto started = start_background_work(engine);
    if (!started.ok()) return refused(started.error());
    background_work.emplace(std::move(*started));
  }

  // Never joined: the process ends (below) once it has stopped the server.
  Status stopper = start_detached_thread({"tovara-stop"}, [&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    log::info(log::kLib, "encerrando", {{"signal", sig}});
    server.stop();
  });
  if (!stopper.ok()) return refused(std::move(stopper).error().context("erro ao iniciar stopper"));
  server.serve(dispatcher);
  if (background_work) {
    // As the desktop program does at its end: the release waits for an
    // edit-lock step under way, and none begins after it.
    background_work->request_stop();
    release_all_locks(*engine);
  }
  // Threads may be in the middle of an rclone run or a long call: the
  // process ends here, and its children with it.
  std::fflush(stdout);
  std::_Exit(0);
}
