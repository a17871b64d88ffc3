/*
 * Builds the fixed list of places a shipped rclone may be and picks the first regular file among
 * them. resource_dir_for derives the resource folder from the executable's folder, and callers
 * pass both folders to the two lookups.
 */
#include "app/window/shipped_rclone.h"

#include <system_error>

namespace tovara {

std::vector<std::filesystem::path> shipped_rclone_candidates(const std::filesystem::path& resource_dir,
                                                             const std::filesystem::path& exe_dir) {
  std::vector<std::filesystem::path> out;
  // An empty folder adds no candidates, so nothing relative to the working folder is tried.
  if (!resource_dir.empty()) {
    out.push_back(resource_dir / "resources" / "rclone");
    out.push_back(resource_dir / "rclone");
  }
  if (!exe_dir.empty()) {
    out.push_back(exe_dir / "rclone");
    out.push_back(exe_dir / "resources" / "rclone");
  }
  return out;
}

std::optional<std::filesystem::path> find_shipped_rclone(const std::filesystem::path& resource_dir,
                                                         const std::filesystem::path& exe_dir) {
  for (const auto& p : shipped_rclone_candidates(resource_dir, exe_dir)) {
    std::error_code ec;
    // A folder named rclone fails this test and is skipped. An error from is_regular_file counts
    // as absent instead of throwing.
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir) {
  // "/opt/tovara/bin" gives "/opt/tovara/share/tovara". An empty folder stays empty, so its
  // candidates drop out.
  if (exe_dir.empty()) return {};
  return exe_dir.parent_path() / "share" / "tovara";
}

}  // namespace tovara
