// What a run does after a pass of `rclone bisync` that did not end in step:
// the one place that reads a stopped pass and decides the next one (try
// again with files set aside, past a safety abort, with a new baseline),
// or ends the run held for its person, or failed. It does no I/O of its
// own: what it must know of the world (is the remote empty, is a "deleted"
// file still there) it asks through PassLookups, only when the pass calls
// for it, and `run_space` (sync/bisync_run.h) does what it decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "rclone/bisync_report.h"
#include "sync/engine_records.h"

namespace tovara {

// Why a file kept out of a deletion fails: it is there.
inline constexpr const char* kListingMissedIt = "a listagem não o mostrou, mas ele existe: mantido, nada foi apagado";

// What the run is when a pass stopped.
struct PassState {
  // A confirmed run, and what its person saw (null: nothing was shown).
  bool confirmed = false;
  const Hold* hold = nullptr;
  bool baseline = true;          // the pass ran from listings
  bool force = false;            // the pass had --force
  std::uint32_t max_delete = 0;  // the pass's --max-delete
  bool marker_made = false;      // the emptied-space marker was written in this run
  bool replacing = false;        // old files replaced by folders were deleted in this run
  std::size_t prior_files = 0;   // the files of the listings the run began from
  std::size_t failing = 0;       // the files set aside now
  bool local_made = false;       // the local folder was missing and was made empty

  // A confirmation of a new baseline.
  bool rebaseline_confirmed() const { return confirmed && hold && hold->kind == HoldKind::kRebaseline; }
};

// What the plan asks of the world, each only when the pass calls for it.
struct PassLookups {
  // A file replaced by a folder of its name that `failure` shows, as a
  // deletion key ("1:x", "2:x").
  std::function<std::optional<std::string>(const FileFailure& failure)> replaced_by_folder;
  // Whether the remote holds no file in the space's scope (an error: it
  // cannot be read).
  std::function<Result<bool>()> remote_is_empty;
  // The files among the detected deletions that are there all the same on
  // the side they vanished from.
  std::function<std::vector<std::string>(const std::vector<std::string>& detected)> deleted_yet_there;
  // How many of the detected deletions are of folders.
  std::function<std::uint32_t(const std::vector<std::string>& detected)> folder_deletions;
};

enum class PassStepKind {
  kReport,                 // the pass is the run's last: its outcome is told as it is
  kSetAside,               // again, without `set_aside`
  kReplaceFilesByFolders,  // delete the old files of `keys`, then again
  kHoldReplacement,        // held: `hold` (its to_remote yet to count: the folders of "1:" keys)
  kNewBaseline,            // both sides empty: drop the listings, again as a first run
  kWriteEmptiedMarker,     // write the emptied-space marker, then again
  kHoldLocalEmptied,       // held: every local file deleted (`cause`)
  kRemoteUnreachable,      // failed: the remote cannot be read (`error`)
  kRebaselineRemote,       // drop the listings, keep the losing copies, again as a first run
  kHold,                   // held as `hold_kind` for `cause`
  kFail,                   // failed with `error`
  kForce,                  // again, with --force
  kRaiseMaxDelete,         // again, with --max-delete `max_delete`
};

struct PassStep {
  PassStepKind kind = PassStepKind::kReport;
  std::vector<FileFailure> set_aside;
  std::vector<std::string> keys;
  Hold hold;
  HoldKind hold_kind = HoldKind::kDeletions;
  const char* cause = nullptr;
  std::optional<Error> error;
  std::uint32_t max_delete = 0;
};

// The step after a pass that ended in `text` without success, with passes
// left to run.
PassStep next_pass(const PassState& state, std::string_view text, const PassLookups& ask);

}  // namespace tovara
