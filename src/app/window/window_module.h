// The window as a module of its own, tovara-window.so, which the windowed
// mode loads (app/window_loader.h). GTK, WebKitGTK and AppIndicator, some
// 150 libraries, come in with it, so the one-shot modes, which never show a
// window, load none of them.
//
// The module carries the window code and the packed page only: everything
// else it calls (the engine, the log, the commands) it leaves undefined and
// binds, when it is loaded, to the executable's own copy, which the
// executable exports. One engine, one log, one set of static state. It
// follows that a module runs with the executable it was built with and no
// other: the executable knows that module by its build id.
#pragma once

#include <string>
#include <vector>

#include "app/window/desktop_app.h"

namespace tovara {

inline constexpr const char* kWindowModuleFile = "tovara-window.so";
inline constexpr const char* kWindowEntryName = "tovara_window_main";

// What the program hands the module.
struct WindowStart {
  std::vector<std::string> args;  // the whole command line
  DispatchFactory make_dispatch;  // the executable's commands
};

using WindowEntry = void (*)(const WindowStart*);

}  // namespace tovara

// The module's one entry point: the windowed program (run_desktop), which
// ends the process and never returns.
extern "C" [[noreturn]] __attribute__((visibility("default"))) void tovara_window_main(
    const tovara::WindowStart* start);
