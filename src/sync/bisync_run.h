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

// A space with at most this many files goes on when bisync finds every one
// of them changed (its safety abort "all files were changed"): editing the
// only file of a one-file space is no mass change. A larger space is held
// for confirmation with its preview, and the confirmed run passes --force.
inline constexpr size_t kFewFiles = 10;

// Failure texts a round tells apart from other failures.
// A full disk: "sem espaço em disco: {path}" (the local folder or the NAS).
inline constexpr const char* kNoSpacePrefix = "sem espaço em disco: ";
// Listings that cannot be read: a re-baseline, once the user confirms.
inline constexpr const char* kUnreadableListings = "listagens ilegíveis — nova linha de base aguarda confirmação";
// Every file changed in a space of many files: the user confirms first.
inline constexpr const char* kAllFilesChanged = "todos os arquivos mudaram — aguardando confirmação";

// What a failed run means for the round.
enum class RunFailure {
  kOther,              // reported as the space's error, or held when its preview deletes
  kNoSpace,            // reported; the next round goes on by itself
  kNeedsConfirmation,  // held with its preview, whatever the preview counts
};
RunFailure run_failure_of(const Error& error);

// How one bisync of a run is told to go: the deletion allowance (a
// percentage of the prior listing, as rclone bisync reads --max-delete) and
// whether it passes --force (past bisync's safety aborts).
struct BisyncTuning {
  std::string max_delete;
  bool force = false;
};

// The result of a successful run.
struct RunOutcome {
  uint32_t changes = 0;                // output lines that report a changed file
  std::vector<std::string> conflicts;  // at most 50, "[{space id}] {line}"
};

// Synchronises one space once. `rclone` is the program to run; `confirmed`
// gives rclone the larger deletion allowance. Never changes the space list,
// the status record or the held previews.
Result<RunOutcome> run_space(Engine& engine, const std::string& rclone, const ActiveSpace& space, bool confirmed);

// Whether the working folder holds listings: an entry whose extension is
// exactly "lst" (false when the folder cannot be listed). Whether they make
// a usable baseline is read_baseline's (sync/baseline.h) to say.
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
std::vector<std::string> bisync_args(const Engine& engine, const ActiveSpace& space, bool confirmed, bool baseline);
std::vector<std::string> bisync_args(const Engine& engine, const ActiveSpace& space, const BisyncTuning& tuning,
                                     bool baseline);

// "bisync [{id}] falhou: {status} — {last 4 lines, last first, joined " | "}".
std::string bisync_failure_text(std::string_view space_id, std::string_view status, std::string_view run_text);

}  // namespace tovara
