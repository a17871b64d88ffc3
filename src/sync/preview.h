// The dry-run preview of a space: what a synchronisation would copy each
// way and delete, and whether it would be a first baseline. It never fails:
// every problem is carried in the Preview's error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/engine.h"

namespace tovara {

inline constexpr const char* kPreviewNoSpace = "espaço sem caminho configurado";
inline constexpr const char* kPreviewNoRclone = "rclone ausente";

// The arguments of the dry run (after the program).
std::vector<std::string> preview_args(const Engine& engine, const ActiveSpace& space, bool first);

// Previews one space (paused and held spaces too).
Preview preview_space(Engine& engine, const ActiveSpace& space);

// Previews the configured space with this id; the body of space_preview.
Preview preview_space_by_id(Engine& engine, std::string_view id);

}  // namespace tovara
