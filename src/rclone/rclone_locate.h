// Where rclone is: TOVARA_RCLONE, then "rclone" on the search path, then the
// per-user package folder of the Windows package manager (only where
// LOCALAPPDATA exists). The engine keeps the first location found
// (sync/rclone_path.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace tovara {

inline constexpr const char* kRcloneEnv = "TOVARA_RCLONE";
inline constexpr const char* kRcloneNotFound =
    "rclone nao encontrado — instale o rclone 1.66 ou mais novo "
    "(https://rclone.org/install/ ou o pacote do sistema)";
// The executable's name in the Windows package folder, and how deep it is searched.
inline constexpr const char* kPackagedRcloneName = "rclone.exe";
inline constexpr int kPackageSearchDepth = 6;

// Searches anew at every call (it may start `rclone version`).
Result<std::string> find_rclone();

// The file in the data folder that remembers a successful `rclone version`
// of the search path's rclone.
inline constexpr const char* kProbeCacheName = "rclone.probe";

// find_rclone, except that the probe of the search path's rclone is skipped
// when `probe_cache` records a successful probe of the very file the search
// path leads to now (its absolute path, device, inode, size, modification
// and change times). A successful probe of an unchanged file is recorded
// there (atomically, failures ignored); a failed one records nothing.
Result<std::string> find_rclone_remembering(const std::filesystem::path& probe_cache);

// The first file named "rclone.exe" (ASCII case ignored) at most `depth`
// levels below `folder`, depth first in listing order.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder, int depth);

}  // namespace tovara
