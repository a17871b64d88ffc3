// Walking a folder tree of this computer in the program itself: what a
// first baseline needs to know of a space's folders before it starts (is a
// repository or a secret below, is there any file at all) costs a few
// milliseconds for 10,000 files this way, where a listing by rclone is a
// process of its own and most of a second.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tovara {

// Hands `each` the path, relative to `root`, of every entry below it that is
// no folder (files, links, anything else), in no particular order, until
// `each` returns false. Links are not followed. Gives true when the walk
// went through the whole tree; false when `each` stopped it or a folder
// (`root` included) could not be listed.
bool walk_files(const std::filesystem::path& root, const std::function<bool(std::string_view relative)>& each);

// Whether some entry below `root` is no folder; none when a folder could
// not be listed before one was found.
std::optional<bool> holds_files(const std::filesystem::path& root);

}  // namespace tovara
