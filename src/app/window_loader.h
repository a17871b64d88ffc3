// The windowed mode's start: loads the window module (app/window/
// window_module.h) from a fixed place beside the executable and hands the
// windowed program over to it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "app/window/window_module.h"
#include "platform/result.h"

namespace tovara {

// Where the module is looked for, in order: beside the executable (the
// build folder) and in ../lib/tovara from the executable's folder (an
// installed program). Nowhere else: a module found through LD_LIBRARY_PATH
// or the working folder would be code that whoever can write there slips
// into the program.
std::vector<std::filesystem::path> window_module_candidates(const std::filesystem::path& exe_dir);

// Loads the first candidate that is there and runs the windowed program in
// it, which ends the process. Returns only when it cannot, with why: the
// loader's reason (a module that is there but does not load is the answer,
// the next place is not tried), or a module whose GNU build id is not
// `build_id`, that is one of another build.
Error run_window_module(const WindowStart& start, std::string_view build_id);

}  // namespace tovara
