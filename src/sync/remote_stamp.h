// A cheap look at whether a space's remote changed: for a remote that is a
// folder of this computer's file system (a NAS space, encrypted or not, is
// a mounted folder), one number made from the path, type, size and
// modification time of every entry below it. Equal numbers mean, for all
// practical purposes, that nothing changed there; a walk of 10,000 entries
// costs a few milliseconds, far less than a bisync run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "sync/engine_records.h"

namespace tovara {

// The stamp of the folder tree; none when the folder cannot be read.
std::optional<std::uint64_t> folder_stamp(const std::filesystem::path& root);

// Whether the space's remote is a folder of this computer (a NAS space),
// which a stamp can look at without a round.
bool has_cheap_look(const ActiveSpace& space);

// The stamp of a space's remote; none when the remote is not a local folder
// (R2, Drive) or cannot be read, so only a round can tell.
std::optional<std::uint64_t> remote_stamp(const ActiveSpace& space);

}  // namespace tovara
