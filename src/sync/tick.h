// The periodic tick: every 15 s it refreshes the spaces (at most once a
// minute, or every 30 s without edit locks), runs the edit-lock step, and runs a round when the wake flag is
// set or when another computer changed a space, so that what other
// computers change arrives on an idle one. The remotes that can be looked
// at cheaply (folders of this computer: NAS spaces) are looked at as often
// as their look's cost allows, at most at every tick and at least once a
// minute, and a round runs as soon as one changed since the last round
// began. A remote that only a round can look at (R2, Drive) gets a round
// once an idle minute: there each look is a listing at the provider, which
// the person may pay for by the request.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "sync/engine.h"

namespace tovara {

inline constexpr std::chrono::seconds kTickInterval{15};
inline constexpr std::chrono::seconds kRefreshInterval{60};
// The edit-lock step asks the service every tick, and so tells within a
// minute when it is out of reach; an engine without that step (paired
// after it started, or paired again) refreshes this often instead.
inline constexpr std::chrono::seconds kRefreshIntervalWithoutLockStep{30};
// The longest an idle computer goes without a round (or a look at its
// remotes).
inline constexpr std::chrono::seconds kIdleRoundInterval = kRefreshInterval;
// A look at a remote takes at most 1/kLookCostShare of the time between two
// looks (0.5 %): a 10,000-file NAS folder on a local disk is looked at
// every tick, a slow share or a 100,000-file folder less often.
inline constexpr int kLookCostShare = 200;

// The time from one look at a remote to the next, by what the last one
// took: kLookCostShare times its cost, at most kIdleRoundInterval (a tick
// that finds it shorter than its own interval looks every time).
std::chrono::steady_clock::duration look_spacing(std::chrono::steady_clock::duration cost);

// One step at a given instant of the monotonic clock.
void tick_at(Engine& engine, std::chrono::steady_clock::time_point now);
// One step now.
void tick(Engine& engine);

// Sleeps the interval (kTickInterval but in tests), then ticks, until
// `stop` is asked for (the sleep ends at once then).
void tick_loop(const std::shared_ptr<Engine>& engine, std::stop_token stop,
               std::chrono::milliseconds interval = kTickInterval);

}  // namespace tovara
