// Start at login: an XDG autostart desktop entry,
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (~/.config without
// XDG_CONFIG_HOME), that runs the program with its launch arguments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tovara {

// The autostart folder. Fails when neither XDG_CONFIG_HOME (absolute) nor
// HOME is set.
Result<std::filesystem::path> autostart_dir();

// One argument of an Exec line, quoted as the Desktop Entry rules require
// (reserved characters inside double quotes, with ", `, $ and \ escaped;
// "%" doubled) and then escaped as a string value (each "\" doubled, line
// breaks as \n).
std::string exec_argument(std::string_view arg);

// The whole entry for `program` started with `args`.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

// A run that must not change the person's login (the program tried from
// its source checkout by scripts/run-desktop) sets this variable to "1":
// the start-at-login entry is then neither written nor touched.
inline constexpr std::string_view kNoAutostartVariable = "TOVARA_NO_AUTOSTART";
bool autostart_left_alone();

// Writes (atomically, replacing what is there) the entry of `identifier`.
Status enable_autostart(const std::filesystem::path& dir, const std::string& identifier, std::string_view name,
                        const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tovara
