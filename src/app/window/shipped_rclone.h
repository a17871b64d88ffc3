// An rclone that ships with the program: looked for in the resource folder
// (../share/tovara beside the executable) and beside the executable, and
// handed to the engine through TOVARA_RCLONE.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace tovara {

inline constexpr const char* kRcloneEnv = "TOVARA_RCLONE";

// In order: resources/rclone and rclone in the resource folder, rclone
// beside the executable, resources/rclone beside it. Empty folders leave
// their two candidates out.
std::vector<std::filesystem::path> shipped_rclone_candidates(const std::filesystem::path& resource_dir,
                                                             const std::filesystem::path& exe_dir);

// The first candidate that exists.
std::optional<std::filesystem::path> find_shipped_rclone(const std::filesystem::path& resource_dir,
                                                         const std::filesystem::path& exe_dir);

// The resource folder of an executable folder: ../share/tovara beside it.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir);

}  // namespace tovara
