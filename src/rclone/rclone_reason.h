// rclone's own reason for a failed run, as the window shows it: the first
// line it logged at level ERROR or CRITICAL, without its time stamp and
// level, and without the paths of the space's work folder (its listings),
// which tell the person nothing. Later ERROR lines mostly repeat the first
// ("Bisync aborted. Must run --resync to recover.").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovara {

// None when the text holds no such line. The text is rclone's output with
// its escape sequences removed.
std::optional<std::string> rclone_reason(std::string_view text, const std::filesystem::path& workdir);

}  // namespace tovara
