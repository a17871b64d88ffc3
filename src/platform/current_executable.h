// The file the running program was started from.
#pragma once

#include <filesystem>

namespace tovara {

// The running executable (/proc/self/exe), or empty.
std::filesystem::path current_executable();

}  // namespace tovara
