#include "sync/tick.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "sync/edit_locks.h"
#include "sync/refresh.h"
#include "sync/round.h"

namespace tovara {

void tick_at(Engine& engine, std::chrono::steady_clock::time_point now) {
  // The time is set before the refresh, so a failed one also waits its minute.
  if (engine.last_refresh.take_if_due(now, kRefreshInterval)) {
    if (Status st = refresh_spaces(engine); !st.ok()) log::warn(log::kSync, "refresh", {{"error", st.error()}});
  }
  lock_tick(engine);
  if (engine.dirty.exchange(false)) {
    if (Status st = sync_once(engine); !st.ok()) log::error(log::kSync, "sync_once", {{"error", st.error()}});
  }
}

void tick(Engine& engine) { tick_at(engine, std::chrono::steady_clock::now()); }

void tick_loop(const std::shared_ptr<Engine>& engine, std::stop_token stop, std::chrono::milliseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, interval, [] { return false; });
      if (stop.stop_requested()) return;
    }
    tick(*engine);
  }
}

void tick_thread(std::shared_ptr<Engine> engine) {
  std::stop_source never;
  for (;;) tick_loop(engine, never.get_token());
}

}  // namespace tovara
