#include "sync/tick.h"

#include <unordered_map>

#include "platform/log.h"
#include "platform/thread.h"
#include "sync/edit_locks.h"
#include "sync/refresh.h"
#include "sync/remote_stamp.h"
#include "sync/round.h"

namespace tovara {

namespace {

using Stamps = std::unordered_map<std::string, std::uint64_t>;

// The stamps of the spaces a round would run; `unknown` is set when one of
// them has a remote that only a round can look at.
Stamps stamps_of(const Engine& engine, bool& unknown) {
  Stamps out;
  unknown = false;
  for (const auto& space : engine.spaces.list()) {
    if (!space.activated || space.unavailable || engine.held.contains(space.id)) continue;
    if (auto stamp = remote_stamp(space)) out.emplace(space.id, *stamp);
    else unknown = true;
  }
  return out;
}

bool idle_round_due(const Engine& engine, std::chrono::steady_clock::time_point now) {
  auto last = engine.idle.last_round();
  return !last || std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= kIdleRoundInterval;
}

}  // namespace

void tick_at(Engine& engine, std::chrono::steady_clock::time_point now) {
  // The time is set before the refresh, so a failed one also waits its minute.
  if (engine.last_refresh.take_if_due(now, kRefreshInterval)) {
    if (Status st = refresh_spaces(engine); !st.ok()) log::warn(log::kSync, "refresh", {{"error", st.error()}});
  }
  lock_tick(engine);
  const bool woken = engine.dirty.exchange(false);
  if (!woken && !idle_round_due(engine, now)) return;
  // Taken before the round: a change made at a remote while the round runs
  // shows at the next look.
  bool unknown = false;
  Stamps before = stamps_of(engine, unknown);
  if (!woken && !unknown && before == engine.idle.stamps()) {
    engine.idle.record(now, std::move(before));
    return;
  }
  Status st = sync_once(engine);
  // A failed round has not brought what the remotes hold: the next idle
  // minute runs one again.
  engine.idle.record(now, st.ok() ? std::move(before) : Stamps{});
  if (!st.ok()) log::error(log::kSync, "sync_once", {{"error", st.error()}});
}

void tick(Engine& engine) { tick_at(engine, std::chrono::steady_clock::now()); }

void tick_loop(const std::shared_ptr<Engine>& engine, std::stop_token stop, std::chrono::milliseconds interval) {
  while (!stoppable_sleep(stop, interval)) tick(*engine);
}

}  // namespace tovara
