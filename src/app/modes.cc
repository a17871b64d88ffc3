#include "app/modes.h"

#include <cstdio>
#include <iostream>

#include "platform/log.h"
#include "platform/text.h"
#include "sync/engine.h"
#include "sync/round.h"
#include "sync/startup_reset.h"

namespace tovara {
namespace {

constexpr int kFatalStatus = 101;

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

std::string held_line(std::string_view name, const Preview& preview) {
  return std::string(kHeldPrefix) + std::string(name) + ": envia " + std::to_string(preview.to_remote) + " · baixa " +
         std::to_string(preview.to_local) + " · apaga " + std::to_string(preview.deletes);
}

Mode choose_mode(const std::vector<std::string>& args) {
  if (has_flag(args, kSyncOnceFlag)) return Mode::kSyncOnce;
  if (has_flag(args, kEnforceOnceFlag)) return Mode::kEnforceOnce;
  return Mode::kWindowed;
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
  // A space held for confirmation synchronised nothing: the OK stands for
  // the round, and each held space says what it waits for.
  for (const auto& space : snap.spaces)
    if (space.pending) std::cerr << held_line(space.name, *space.pending) << std::endl;
  return 0;
}

int enforce_once_mode() {
  init_logging(log::FilterSource::kInfoOnly);
  std::shared_ptr<Engine> engine = Engine::create();
  reset_read_only(*engine);
  std::cout << kEnforceOk << std::endl;
  return 0;
}

int run_main(const std::vector<std::string>& args) {
  switch (choose_mode(args)) {
    case Mode::kSyncOnce:
      return sync_once_mode();
    case Mode::kEnforceOnce:
      return enforce_once_mode();
    case Mode::kWindowed:
      break;
  }
  return 0;
}

}  // namespace tovara
