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

// A count as rclone writes it: an unsigned 32-bit decimal, an optional
// leading "+", digits only, no overflow.
std::optional<uint32_t> parse_u32(std::string_view s);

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

// Whether a line is rclone's report of one changed file: "{path}: Copied
// (new)", "{path}: Deleted", "{path}: Updated ...", "{path}: Moved (...)",
// the operation ending the message. bisync's lines that merely name a path
// ("- Path1    File is new    - y: Deleted") are none, whatever the name.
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

// Counts a dry run's log, files only (rclone's per-file lines; folders it
// would make or remove count nothing): "{path}: Skipped copy as --dry-run
// is set" towards the side that the queue (or the half of a re-baseline)
// it belongs to copies to, and "{path}: Skipped delete as --dry-run is set"
// as a deletion, on either side. The detection and queue lines, the
// per-side summaries and the stats block count nothing.
PreviewCounts count_preview(std::string_view text);

}  // namespace tovara
