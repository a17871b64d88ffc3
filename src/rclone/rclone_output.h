// Reading what rclone writes while it synchronises a space: progress, the
// count of changed files, conflict lines, the counts of a dry run and the
// tail quoted when a run fails. Pure functions over text.
//
// rclone colours parts of its bisync log lines with terminal escape
// sequences even when its output goes to a pipe ("- \e[36mPath1\e[0m ...");
// every line is cleaned with strip_escapes before anything here looks at it
// or quotes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovara {

// At most this many conflict lines are kept per space run.
inline constexpr size_t kMaxConflictLines = 50;
// Lines of rclone's output quoted when a run fails.
inline constexpr size_t kFailureTailLines = 4;

// The text with every terminal escape sequence removed (CSI sequences such
// as colours, OSC sequences, and two-character escapes).
std::string strip_escapes(std::string_view text);

// The transfer percentage a progress line reports, if it is one. Two forms:
// the stats block's "Transferred:   1.5 MiB / 3 MiB, 50%, ..." and the
// one-line stats of --stats-one-line, which carry no label:
// "2026/12/16 06:14:52 INFO  :     1.027 MiB / 2.861 MiB, 36%, 0 B/s, ETA -".
// A progress line without a percentage ("0 B / 0 B, -, 0 B/s, ETA -") gives
// nothing, so the caller keeps the last value.
std::optional<uint32_t> progress_percent(std::string_view line);

// Whether a line reports a changed file (": Copied", ": Updated",
// ": Deleted" or ": Moved").
bool reports_file_change(std::string_view line);

// Lines of the text that report a changed file; each counts once.
uint32_t count_changes(std::string_view text);

// How bisync reports a file new or changed on both sides, and the copies it
// renames when the two differ. Equal copies get the first line too, followed
// by "Files are equal" instead of a renaming: no conflict.
inline constexpr std::string_view kChangedOnBothSides = "New or changed in both paths";
inline constexpr std::string_view kRenamedPath1Copy = "Renaming Path1 copy";
inline constexpr std::string_view kRenamedPath2Copy = "Renaming Path2 copy";

// Conflict lines of the text: one per conflicting file, the line that
// reports it changed on both sides when bisync then renames its copies, as
// "[{space id}] {line trimmed}", the first kMaxConflictLines only. Other
// lines that merely hold the word ("Checking potential conflicts...", a file
// named "conflict notes.txt") are no conflicts.
std::vector<std::string> conflict_lines(std::string_view text, std::string_view space_id);

// The last n lines of the text, last line first (fewer when there are fewer).
std::vector<std::string> last_lines(std::string_view text, size_t n);

// What a dry run of bisync would do, counted from its log.
struct PreviewCounts {
  uint32_t to_remote = 0;  // copies to the remote (bisync's Path2)
  uint32_t to_local = 0;   // copies to the local folder (Path1)
  uint32_t deletes = 0;    // deletions on either side
  bool operator==(const PreviewCounts&) const = default;
};

// Counts a dry run's log. Copies: lines holding "copy to path2" (to the
// remote), else "copy to path1" (to the local side), any letter case.
// Deletions: one per "Queue delete" line, the deletions bisync queued;
// when bisync stopped before it applied changes (a safety abort, say), one
// per "File was deleted" line, the deletions it had detected. The per-side
// summaries ("Path1: 2 changes: 1 new, 1 modified, 0 deleted"), the stats
// block and the queue headers are not deletions of files and count nothing.
PreviewCounts count_preview(std::string_view text);

}  // namespace tovara

namespace tovara {

// What a bisync run that stopped on one of its safety checks reported
// before it stopped, read from the text of the run.
struct SafetyAbort {
  // "Safety abort: all files were changed on Path1 ...": no file of the
  // prior listing came through unchanged.
  bool all_changed = false;
  // "Safety abort: too many deletes (>0%, 1 of 3) on Path2 ...".
  bool too_many_deletes = false;
  // The smallest --max-delete percentage that lets through every deletion
  // the too-many-deletes lines counted.
  uint32_t max_delete_needed = 0;
  // Deletions it detected ("File was deleted"), on either side.
  uint32_t deletions = 0;
  // Those of them that are no deletion for the user to confirm: the file
  // reappears on the same side as bisync's conflict copies of it
  // ("{name}.conflict1", ...), renamed there by another computer.
  uint32_t conflict_renames = 0;
};
SafetyAbort read_safety_abort(std::string_view text);

// A side of a bisync run.
enum class RunSide { kLocal, kRemote };

// Whether the text of a run reports a full disk, and on which side: the
// queue it was copying (copy2to1 writes the local folder, copy1to2 the
// remote); the local side when it does not say.
std::optional<RunSide> no_space_side(std::string_view text);

}  // namespace tovara
