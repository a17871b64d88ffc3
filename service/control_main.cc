// tovara-control: the control service and its edit-lock interface.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "crypto.h"
#include "log.h"
#include "server.h"
#include "settings.h"

using namespace tovara::service;

namespace {

// Settings reach the rclone configuration handed to devices line by line:
// a line break inside one would add lines of its own.
bool settings_are_single_line(const Settings& s) {
  for (const std::string* v : {&s.r2.account_id, &s.r2.endpoint, &s.r2.access_key_id, &s.r2.secret_access_key}) {
    for (unsigned char c : *v) {
      if (c < 0x20 || c == 0x7f) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory freed by a request stays with the allocator for the next one.
  // By default glibc gives the top of a thread's heap back to the system
  // (madvise) as soon as 128 KiB lie free there, and every worker then
  // faults the pages in again and makes the other cores drop their TLB
  // entries: each write's SQLite page caches being emptied and filled is
  // enough for that. Blocks of 256 KiB and more (a password hash's memory,
  // a large reply) are still mapped and given back one by one, so that what
  // replies waiting for slow readers hold goes back when they go; the front
  // trims the heaps itself a moment after large replies came and went.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome parsed = parse_settings(args);
  if (!parsed.settings) {
    (parsed.exit_code == 0 ? std::cout : std::cerr) << parsed.message << (parsed.message.ends_with('\n') ? "" : "\n");
    return parsed.exit_code;
  }
  Settings settings = std::move(*parsed.settings);
  if (!settings_are_single_line(settings)) {
    std::cerr << "as credenciais R2 não podem ter quebras de linha nem caracteres de controle\n";
    return 2;
  }
  // The database and its WAL files hold secrets: private to the service's user.
  umask(077);
  if (!crypto_init()) {
    std::cerr << "libsodium não pôde ser iniciada\n";
    return 1;
  }

  // SIGTERM and SIGINT are taken by one thread with sigwait; every other
  // thread (the server's workers included) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<ControlServer> server;
  try {
    server = std::make_unique<ControlServer>(settings);
  } catch (const std::exception& e) {
    std::cerr << "não foi possível abrir os dados: " << e.what() << "\n";
    return 1;
  }
  if (!server->bind()) {
    std::cerr << "não foi possível escutar em " << settings.listen_host << ":" << settings.listen_port
              << (settings.listen_unix.empty() ? "" : " e em " + settings.listen_unix) << "\n";
    return 1;
  }

  std::thread signals([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    log_info("sinal " + std::to_string(sig) + ": encerrando");
    server->stop();
  });

  // Logged (and so the log's thread started) before the first line on
  // standard output tells a waiting client that the service listens.
  log_info("escutando em " + settings.listen_host + ":" + std::to_string(server->port()) + ", dados em " +
           settings.data_dir);
  std::printf("listening on %s:%d\n", settings.listen_host.c_str(), server->port());
  std::fflush(stdout);
  bool ok = server->run();
  // If the server ended by itself, wake the signal thread.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  server.reset();
  return ok ? 0 : 1;
}
