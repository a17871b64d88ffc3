// Before a re-baseline (a run without usable listings) rclone's
// `--resync-mode newer` keeps, of two copies that differ, the one with the
// newer modification time and overwrites the other everywhere. Time stamps
// lie (a clock hours ahead, a file with a future time), so the copy that
// would lose is kept first as a conflict copy, "{name}.conflict{N}", and
// the re-baseline then carries both to both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sync/engine.h"

namespace tovara {

// The paths that `rclone check --combined -` (or cryptcheck) reports as
// differing on the two sides ("* path" lines).
std::vector<std::string> differing_paths(std::string_view combined_report);

// Nanoseconds since 1970 of an RFC 3339 time as rclone lsjson writes it
// ("2026-12-16T21:48:22.948201372Z", "...-03:00"); nothing for another form.
std::optional<int64_t> parse_rfc3339_ns(std::string_view text);

// Keeps the losing copy of every file that differs on the two sides of the
// space as a conflict copy beside it, so that the re-baseline that follows
// overwrites nothing. Gives one conflict line per file kept,
// "[{space id}] {path}: ...". Fails when the sides cannot be compared.
Result<std::vector<std::string>> keep_losing_copies(Engine& engine, const std::string& rclone,
                                                    const ActiveSpace& space);

}  // namespace tovara
