/*
 * Starts the watcher, tick and start-up reset threads in that order, each lambda holding its own
 * copy of the engine pointer, and stores each in one BackgroundWork. If a thread is refused, the
 * partly filled work is destroyed and its destructor asks the threads already stored to stop.
 */
#include "sync/background.h"

#include <string>

#include "sync/startup_reset.h"
#include "sync/tick.h"
#include "sync/watcher.h"

namespace tovara {
namespace {

Error refused(const char* what, Error reason) {
  return std::move(reason).context(std::string("erro ao iniciar ") + what);
}

}  // namespace

// Threads that were never started are not joinable and are skipped.
void BackgroundWork::request_stop() {
  for (Thread* t : {&watch_, &tick_, &startup_})
    if (t->joinable()) t->request_stop();
}

Result<BackgroundWork> start_background_work(const std::shared_ptr<Engine>& engine) {
  BackgroundWork work;
  auto watch = start_thread({"tovara-watch"}, [engine](std::stop_token stop) { watcher_loop(engine, stop); });
  if (!watch.ok()) return refused("watcher_thread", std::move(watch).error());
  work.watch_ = std::move(*watch);
  auto tick = start_thread({"tovara-tick"}, [engine](std::stop_token stop) { tick_loop(engine, stop); });
  if (!tick.ok()) return refused("tick_thread", std::move(tick).error());
  work.tick_ = std::move(*tick);
  // Takes no stop token: it runs the reset once and then ends.
  auto startup = start_thread({"tovara-startup"}, [engine] { reset_read_only(*engine); });
  if (!startup.ok()) return refused("startup_acl_thread", std::move(startup).error());
  work.startup_ = std::move(*startup);
  return work;
}

}  // namespace tovara
