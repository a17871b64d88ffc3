// Filter files: which paths of a space take part in synchronisation, in
// rclone's filter-file syntax. One per space, filters/{id}.filter in the
// engine's data folder, from one of three sources: a custom file beside it
// (filters/{id}.custom, copied whole), the built-in list of the legacy space,
// or rules generated from fixed defaults, the space's .gitignore (shared
// spaces only) and its chosen top-level folders.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "control/service_records.h"
#include "platform/result.h"

namespace tovara {

inline constexpr const char* kLegacySpaceId = "quen-moor";

// rclone's leftover of an interrupted transfer: "{name}.{8 hex digits}.partial"
// beside the file it was writing. Never synchronised: copied to the other
// side it becomes an ordinary file, whose later disappearance reads as a
// deletion and holds the space. First among every rule the program writes
// (a custom file is the user's own).
inline constexpr const char* kPartialFileRule =
    "- *.[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].partial";
extern const std::array<const char*, 33> kLegacyFilterRules;

// The filter file of a space and the custom file that replaces it.
std::filesystem::path filter_file_path(const std::filesystem::path& app_dir, std::string_view space_id);
std::filesystem::path custom_filter_path(const std::filesystem::path& app_dir, std::string_view space_id);

// The rules of a .gitignore text, in the order they are written (the last
// line's rules first).
std::vector<std::string> gitignore_rules(std::string_view text);

// What write_filter_file is about to write.
struct FilterPlan {
  enum class Source { kCustom, kLegacy, kGenerated };
  Source source = Source::kGenerated;
  std::filesystem::path filter_file;
  std::filesystem::path custom_file;  // kCustom
  std::string text;                   // kLegacy, kGenerated
};

// Chooses the source and builds the text. Fails (without touching a file)
// when a chosen folder or a .gitignore line holds a line break, which would
// put a rule of its own into the file.
Result<FilterPlan> plan_filter_file(const std::filesystem::path& app_dir, std::string_view space_id,
                                    std::string_view kind, const std::filesystem::path& local,
                                    const std::vector<std::string>& folders);

// Writes the plan: "copiar filtro custom {}", "gravar filtro legado {}" or
// "gravar filtro {}" (with the path) on failure.
Status write_filter_plan(const FilterPlan& plan);

// plan_filter_file + write_filter_plan; gives the filter file's path.
Result<std::filesystem::path> write_filter_file(const std::filesystem::path& app_dir, std::string_view space_id,
                                                std::string_view kind, const std::filesystem::path& local,
                                                const SpaceConfig& config);

}  // namespace tovara
