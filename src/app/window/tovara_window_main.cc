// The entry point of the window module (tovara-window.so), called by the
// windowed mode once it has loaded and checked the module.
#include "app/window/window_module.h"

extern "C" void tovara_window_main(const tovara::WindowStart* start) {
  tovara::run_desktop(start->args, start->make_dispatch);
}
