// The windowed program: one instance per user, the window `main`, the tray,
// start at login, the engine and its three background threads. Nothing here
// returns while the program runs; "Sair" (or SIGTERM, the desktop's log-out)
// releases this device's edit locks and ends the process with 0.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/window/page_bridge.h"

namespace tovara {

struct Engine;

// The start at login's argument: the window starts hidden, the tray shows.
inline constexpr const char* kHiddenFlag = "--hidden";

// Builds the commands once the engine exists.
using DispatchFactory = std::function<DispatchFn(std::shared_ptr<Engine>, CommandHost)>;

// The windowed mode. Ends the process: 0 after "Sair" or a hand-over to the
// running instance, 101 after one message on standard error when the start
// cannot go on.
[[noreturn]] void run_desktop(const std::vector<std::string>& args, DispatchFactory make_dispatch);

}  // namespace tovara
