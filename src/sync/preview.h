// The dry-run preview of a space: what a synchronisation would copy each
// way and delete (files, not folders), and whether it would be a new
// baseline; with the deletions it detected, which a confirmation of it then
// lets through. It never fails: every problem is carried in the Preview's
// error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/engine.h"

namespace tovara {

inline constexpr const char* kPreviewNoSpace = "espaço sem caminho configurado";
inline constexpr const char* kPreviewNoRclone = "rclone ausente";

// The arguments of the dry run (after the program): the run's own, with
// the files set aside left out as the run leaves them out.
std::vector<std::string> preview_args(const ActiveSpace& space, bool first);

// A dry run of the space as the next run would make it, or as a new
// baseline would (`rebaseline`: the listings are not used), and the hold
// it would make.
Hold preview_hold(Engine& engine, const ActiveSpace& space, HoldKind kind);

// Previews one space (paused and held spaces too).
Preview preview_space(Engine& engine, const ActiveSpace& space);

// Previews the configured space with this id; the body of space_preview.
Preview preview_space_by_id(Engine& engine, std::string_view id);

}  // namespace tovara
