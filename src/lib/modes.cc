#include "lib/modes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/log.h"
#include "sync/edit_locks.h"
#include "sync/engine.h"
#include "sync/round.h"
#include "sync/startup_reset.h"
#include "sync/tick.h"
#include "sync/watcher.h"

namespace tovara {
namespace {

constexpr int kFatalStatus = 101;

bool has_flag(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Logging first, in every mode; a second installation is a fatal error.
void init_logging(log::FilterSource source) {
  Status st = log::init(source);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    std::fflush(stderr);
    std::_Exit(kFatalStatus);
  }
}

}  // namespace

Mode choose_mode(const std::vector<std::string>& args) {
  if (has_flag(args, kSyncOnceFlag)) return Mode::kSyncOnce;
  if (has_flag(args, kEnforceOnceFlag)) return Mode::kEnforceOnce;
  return Mode::kBackground;
}

int sync_once_mode() {
  init_logging(log::FilterSource::kEnvironment);
  std::shared_ptr<Engine> engine = Engine::create();
  RoundNotes notes;
  Status st = sync_once(*engine, &notes);
  // A round that could not reach the service ran only the spaces it knew:
  // not an OK, whatever those runs gave.
  bool failed = false;
  if (notes.refresh_error) {
    std::cerr << "FALHA: refresh_spaces: " << notes.refresh_error->text() << std::endl;
    failed = true;
  }
  if (!st.ok()) {
    std::cerr << "FALHA: " << st.error().text() << std::endl;
    failed = true;
  }
  if (failed) return 1;
  SyncStatus snap = status_snapshot(*engine);
  std::cout << "OK: estado=" << snap.state << " mudancas=" << snap.last_changes
            << " conflitos=" << snap.conflicts.size() << std::endl;
  return 0;
}

int enforce_once_mode() {
  init_logging(log::FilterSource::kInfoOnly);
  std::shared_ptr<Engine> engine = Engine::create();
  reset_read_only(*engine);
  std::cout << kEnforceOk << std::endl;
  return 0;
}

int background_mode() {
  init_logging(log::FilterSource::kEnvironment);
  // The signals that end the mode are taken by sigwait below only; every
  // thread started from here inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  log::info(log::kLib, "janela indisponível nesta versão: sincronizando em segundo plano (Ctrl+C encerra)");
  std::shared_ptr<Engine> engine = Engine::create();
  std::jthread watcher([engine](std::stop_token stop) { watcher_loop(engine, stop); });
  std::jthread ticker([engine](std::stop_token stop) { tick_loop(engine, stop); });
  std::jthread reset([engine] { startup_acl_thread(engine); });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::info(log::kLib, "encerrando", {{"signal", sig}});
  release_all_locks(*engine);
  // A round may be in the middle of an rclone run: the process ends here,
  // and the child ends with it (it dies with the thread that started it).
  std::fflush(stdout);
  std::_Exit(0);
}

int run_main(const std::vector<std::string>& args) {
  switch (choose_mode(args)) {
    case Mode::kSyncOnce:
      return sync_once_mode();
    case Mode::kEnforceOnce:
      return enforce_once_mode();
    case Mode::kBackground:
      return background_mode();
  }
  return 0;
}

}  // namespace tovara
