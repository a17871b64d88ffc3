// readonly.json: the folders this device made read-only because another
// device holds their edit lock (edit-lock key to the folder's path), so the
// next start can lift every entry before deciding afresh. Compact JSON, not
// sealed, written whole (atomically) by the edit-lock step and the start-up
// reset; its writer reports nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "control/local_store.h"
#include "platform/result.h"

namespace tovara {

inline constexpr std::string_view kReadonlyFileName = "readonly.json";

// The store's readonly.json; none when there is no application-data folder.
// Creates nothing.
std::optional<std::filesystem::path> readonly_json_path(const LocalStore& store);

// Writes the whole set (paths as text, invalid parts replaced by U+FFFD),
// creating the folder when missing. Every failure is ignored.
void save_readonly_set(const LocalStore& store, const std::unordered_map<std::string, std::filesystem::path>& set);

// The recorded set; empty when there is no path, no file, or the content is
// not one JSON object of strings (a repeated key keeps the later value).
std::unordered_map<std::string, std::filesystem::path> load_readonly_set(const LocalStore& store);

// The same, or why a file that exists cannot be read or decoded (no path or
// no file is the empty set).
Result<std::unordered_map<std::string, std::filesystem::path>> read_readonly_set(const LocalStore& store);

}  // namespace tovara
