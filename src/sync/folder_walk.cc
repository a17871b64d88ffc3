#include "sync/folder_walk.h"

#include <string>
#include <system_error>

namespace tovara {

namespace fs = std::filesystem;

bool walk_files(const fs::path& root, const std::function<bool(std::string_view relative)>& each) {
  std::error_code ec;
  // Without skip_permission_denied: a folder that cannot be listed ends
  // the walk as incomplete, it is never passed over.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return false;
  const std::size_t prefix = root.native().size();
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // The type the listing gave, the link itself for a link.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec) continue;
    std::string_view relative = it->path().native();
    relative.remove_prefix(prefix);
    if (relative.starts_with('/')) relative.remove_prefix(1);
    if (!each(relative)) return false;
  }
  return !ec;
}

std::optional<bool> holds_files(const fs::path& root) {
  bool found = false;
  const bool whole = walk_files(root, [&](std::string_view) {
    found = true;
    return false;
  });
  if (found) return true;
  if (whole) return false;
  return std::nullopt;
}

}  // namespace tovara
