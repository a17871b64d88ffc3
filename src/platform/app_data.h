// The per-user application-data folder and the program's folder inside it.
//
// The root is, in order: $APPDATA when set and valid UTF-8 (tests pin the
// folder with it; an empty value means the working folder), else
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config when HOME
// is set and not empty. The program's files live in its "tovara" subfolder.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace tovara {

inline constexpr std::string_view kAppFolderName = "tovara";

// The application-data root. Fails with "APPDATA ausente" (cause
// "environment variable not found") when none of the variables resolves.
// Creates nothing.
Result<std::filesystem::path> app_data_root();

// The engine's data folder: the root joined with "tovara", or the relative
// folder "tovara" under the working folder when there is no root. Creates
// nothing.
std::filesystem::path app_data_dir();

}  // namespace tovara
