// One space's synchronising run: `rclone bisync` between the space's local
// folder and its remote, with everything around it — the working folder and
// its markers, stale lock files, the scope gate before a first baseline, the
// read-only entries lifted for the run and applied again, live progress,
// and the change count, conflict lines or failure text read from rclone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sync/engine.h"

namespace tovara {

// Files in a space's working folder that name what its listings belong to:
// the remote, and the local folder. When either differs from the space's
// current value the listings are dropped and the next run re-baselines.
inline constexpr const char* kRemoteMarker = ".remote";
inline constexpr const char* kLocalMarker = ".local";

// A re-baseline (a run without listings) keeps the newer of two differing
// copies, whichever side it is on: rclone's default would let the local
// copy overwrite a newer one at the remote.
inline constexpr const char* kResyncModeFlag = "--resync-mode";
inline constexpr const char* kResyncModeNewer = "newer";

// Deletion allowances handed to rclone's --max-delete.
inline constexpr const char* kMaxDeleteUnconfirmed = "0";
inline constexpr const char* kMaxDeleteConfirmed = "50";

// The result of a successful run.
struct RunOutcome {
  uint32_t changes = 0;                // output lines that report a changed file
  std::vector<std::string> conflicts;  // at most 50, "[{space id}] {line}"
};

// Synchronises one space once. `rclone` is the program to run; `confirmed`
// gives rclone the larger deletion allowance. Never changes the space list,
// the status record or the held previews.
Result<RunOutcome> run_space(Engine& engine, const std::string& rclone, const ActiveSpace& space,
                             bool confirmed);

// Whether the working folder holds a baseline: an entry whose extension is
// exactly "lst" (false when the folder cannot be listed).
bool has_listings(const std::filesystem::path& workdir);

// Drops the listings when the markers do not match the space's remote and
// local folder, then writes the markers, each replaced atomically. A failed
// deletion is ignored; a marker that cannot be written is the error
// ("gravar marcador {path}").
Status check_markers(const ActiveSpace& space);

// Judges the scope gate's listing (rclone lsf's standard output): a path
// inside ".git" (or ".git" itself) or inside ".secrets" fails with
// "GATE[{id}]: .git no escopo ({line}) — abortado" (or ".secrets"); otherwise
// gives the number of lines listed.
Result<size_t> judge_gate_listing(std::string_view listing, std::string_view space_id);

// The arguments of the synchronising `rclone bisync` (after the program).
std::vector<std::string> bisync_args(const Engine& engine, const ActiveSpace& space, bool confirmed,
                                     bool baseline);

// "bisync [{id}] falhou: {status} — {last 4 lines, last first, joined " | "}".
std::string bisync_failure_text(std::string_view space_id, std::string_view status, std::string_view run_text);

}  // namespace tovara
