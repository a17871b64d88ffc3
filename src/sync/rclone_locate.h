// Where rclone is: TOVARA_RCLONE, then "rclone" on the search path, then the
// per-user package folder of the Windows package manager (only where
// LOCALAPPDATA exists). The engine keeps the first location found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace tovara {

struct Engine;

inline constexpr const char* kRcloneEnv = "TOVARA_RCLONE";
inline constexpr const char* kRcloneNotFound =
    "rclone nao encontrado — instale o rclone 1.66 ou mais novo "
    "(https://rclone.org/install/ ou o pacote do sistema)";
// The executable's name in the Windows package folder, and how deep it is searched.
inline constexpr const char* kPackagedRcloneName = "rclone.exe";
inline constexpr int kPackageSearchDepth = 6;

// Searches anew at every call (it may start `rclone version`).
Result<std::string> find_rclone();

// The first file named "rclone.exe" (ASCII case ignored) at most `depth`
// levels below `folder`, depth first in listing order.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder,
                                                         int depth);

// The engine's kept location, searched for (under Engine.rclone_mu) until a
// search succeeds once.
Result<std::string> rclone_path(Engine& engine);

}  // namespace tovara
