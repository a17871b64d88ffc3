#include "sync/tick.h"

#include <algorithm>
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

// A space a round would run.
bool runs_in_a_round(const Engine& engine, const ActiveSpace& space) {
  return space.activated && !space.unavailable && !engine.held.contains(space.id);
}

// The stamps of the spaces a round would run; `unknown` is set when one of
// them has a remote that only a round can look at.
Stamps stamps_of(const Engine& engine, bool& unknown) {
  Stamps out;
  unknown = false;
  for (const auto& space : engine.spaces.list()) {
    if (!runs_in_a_round(engine, space)) continue;
    if (auto stamp = remote_stamp(space)) out.emplace(space.id, *stamp);
    else unknown = true;
  }
  return out;
}

bool idle_round_due(const Engine& engine, std::chrono::steady_clock::time_point now) {
  auto last = engine.idle.last_round();
  return !last || std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= kIdleRoundInterval;
}

// Whether an idle computer has a round to run at `now`: a remote looked at
// now changed since the last round began, or the idle minute came for a
// remote that only a round can look at (R2, Drive, a NAS folder that cannot
// be read) or for a round that failed.
bool idle_round_wanted(Engine& engine, std::chrono::steady_clock::time_point now) {
  const Stamps seen = engine.idle.stamps();
  bool unknown = false, changed = false;
  for (const auto& space : engine.spaces.list()) {
    if (!runs_in_a_round(engine, space)) continue;
    if (!has_cheap_look(space)) {
      unknown = true;
      continue;
    }
    if (!engine.idle.look_due(space.id, now)) continue;
    const auto started = std::chrono::steady_clock::now();
    auto stamp = remote_stamp(space);
    engine.idle.looked(space.id, now, look_spacing(std::chrono::steady_clock::now() - started));
    if (!stamp) unknown = true;
    else if (auto it = seen.find(space.id); it == seen.end() || it->second != *stamp) changed = true;
  }
  if (changed) return true;
  if (!idle_round_due(engine, now)) return false;
  if (unknown || engine.idle.last_failed()) return true;
  // The minute found nothing to do: the next one counts from here.
  engine.idle.record(now, seen);
  return false;
}

}  // namespace

void tick_at(Engine& engine, std::chrono::steady_clock::time_point now) {
  // The time is set before the refresh, so a failed one also waits its minute.
  const bool lock_step = engine.lock && !engine.lock_retired.load();
  if (engine.last_refresh.take_if_due(now, lock_step ? kRefreshInterval : kRefreshIntervalWithoutLockStep)) {
    if (Status st = refresh_spaces(engine); !st.ok()) log::warn(log::kSync, "refresh", {{"error", st.error()}});
  }
  lock_tick(engine);
  const bool woken = engine.dirty.exchange(false);
  if (!woken && !idle_round_wanted(engine, now)) return;
  // Taken before the round: a change made at a remote while the round runs
  // shows at the next look.
  bool unknown = false;
  Stamps before = stamps_of(engine, unknown);
  Status st = sync_once(engine);
  // A failed round has not brought what the remotes hold: the next idle
  // minute runs one again.
  engine.idle.record(now, std::move(before), !st.ok());
  if (!st.ok()) log::error(log::kSync, "sync_once", {{"error", st.error()}});
}

std::chrono::steady_clock::duration look_spacing(std::chrono::steady_clock::duration cost) {
  return std::min<std::chrono::steady_clock::duration>(cost * kLookCostShare, kIdleRoundInterval);
}

void tick(Engine& engine) { tick_at(engine, std::chrono::steady_clock::now()); }

void tick_loop(const std::shared_ptr<Engine>& engine, std::stop_token stop, std::chrono::milliseconds interval) {
  while (!stoppable_sleep(stop, interval)) tick(*engine);
}

}  // namespace tovara
