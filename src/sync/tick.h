// The periodic tick: every 15 s it refreshes the spaces (at most every
// 30 s, so that a control service out of reach is in the status record
// within a minute), runs the edit-lock step, and runs a round when the wake flag is
// set, or when no round of its own ran for a minute, so that what other
// computers change arrives on an idle one. An idle minute first looks at
// the remotes that can be looked at cheaply (folders of this computer:
// NAS spaces) and runs no round when none of them changed since the last
// round began and every other space is paused or held.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "sync/engine.h"

namespace tovara {

inline constexpr std::chrono::seconds kTickInterval{15};
inline constexpr std::chrono::seconds kRefreshInterval{30};
// The longest an idle computer goes without a round (or a look at its
// remotes).
inline constexpr std::chrono::seconds kIdleRoundInterval{60};

// One step at a given instant of the monotonic clock.
void tick_at(Engine& engine, std::chrono::steady_clock::time_point now);
// One step now.
void tick(Engine& engine);

// Sleeps the interval (kTickInterval but in tests), then ticks, until
// `stop` is asked for (the sleep ends at once then).
void tick_loop(const std::shared_ptr<Engine>& engine, std::stop_token stop,
               std::chrono::milliseconds interval = kTickInterval);

}  // namespace tovara
