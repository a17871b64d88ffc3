// The periodic tick: every 15 s it refreshes the spaces (at most once a
// minute), runs the edit-lock step, and runs a round when the wake flag is
// set.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "sync/engine.h"

namespace tovara {

inline constexpr std::chrono::seconds kTickInterval{15};
inline constexpr std::chrono::seconds kRefreshInterval{60};

// One step at a given instant of the monotonic clock.
void tick_at(Engine& engine, std::chrono::steady_clock::time_point now);
// One step now.
void tick(Engine& engine);

// Sleeps the interval (kTickInterval but in tests), then ticks, until
// `stop` is asked for (the sleep ends at once then).
void tick_loop(const std::shared_ptr<Engine>& engine, std::stop_token stop,
               std::chrono::milliseconds interval = kTickInterval);

// Body of the tick thread of the windowed mode: ticks for the life of the
// process.
[[noreturn]] void tick_thread(std::shared_ptr<Engine> engine);

}  // namespace tovara
