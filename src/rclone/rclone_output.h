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

// A name as rclone's log and listings write it: as it is, or in double
// quotes with Go's escapes when it needs them ("quo\"te", "bad\xffname").
std::string unquoted_name(std::string_view token);

// The flag that makes rclone write its log as JSON, one record a line:
// the file a message is about comes apart from rclone's own words there,
// so that no name can read as one of rclone's lines.
inline constexpr const char* kJsonLogFlag = "--use-json-log";

// One line of rclone's log taken apart. From a JSON record of
// --use-json-log: its level, its object (the file or thing the message is
// about) and its type, its message (escapes removed) and the place in
// rclone that wrote it. A line that is no JSON record (rclone's plain log,
// as older runs wrote it) is read as well as its words allow: the level
// from its start, and the object split off the message where the message
// ends in one of rclone's per-file words.
struct LogRecord {
  std::string level;        // "info", "notice", "error", "critical"... ("" when unknown)
  std::string object;       // "" for none
  std::string object_type;  // "*local.Object", "string"... ("" when unknown)
  std::string msg;
  std::string source;  // "bisync/deltas.go:259" ("" when unknown)
  bool json = false;

  // Whether bisync itself wrote it (its lines about a path, "- Path1 ...").
  bool from_bisync() const;
  // The message as a person reads it: "{object}: {msg}", or the message.
  std::string text() const;
};
LogRecord read_log_line(std::string_view line);
// The records of a text, one per line; continuation lines of a plain
// multi-line message are skipped.
std::vector<LogRecord> log_records(std::string_view text);

// One of bisync's own lines about a side and a path:
// "- Path2    File is new               - {path}", "- Path1    Queue copy
// to Path2       - b/{path}", "- WARNING  New or changed in both paths  -
// {path}". `who` is "Path1", "Path2" or "WARNING"; `what` the words between
// (trimmed); `path` all that follows their " - ", unquoted, its blanks kept.
struct BisyncLine {
  std::string who;
  std::string what;
  std::string path;
  // 1 or 2 for Path1 or Path2, 0 otherwise.
  int side() const { return who == "Path1" ? 1 : who == "Path2" ? 2 : 0; }
};
std::optional<BisyncLine> bisync_line(const LogRecord& r);

// The transfer percentage a progress line reports, if it is one. Two forms:
// the stats block's "Transferred:   1.5 MiB / 3 MiB, 50%, ..." and the
// one-line stats of --stats-one-line, which carry no label:
// "2026/12/16 06:14:52 INFO  :     1.027 MiB / 2.861 MiB, 36%, 0 B/s, ETA -".
// A progress line without a percentage ("0 B / 0 B, -, 0 B/s, ETA -") gives
// nothing, so the caller keeps the last value.
std::optional<uint32_t> progress_percent(std::string_view line);

// Whether a line is rclone's report of one changed file: a message
// "Copied (...)", "Deleted", "Updated ..." or "Moved (...)" about a file
// (in the plain log, "{path}: Copied (new)", those words ending it).
// bisync's lines that merely name a path ("- Path1    File is new    - y:
// Deleted") are none, whatever the name.
bool reports_file_change(const LogRecord& r);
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

// The last n messages of a run's log that say something went wrong (its
// errors and notices, each as LogRecord::text gives it), last first: what
// a failure quotes. rclone's INFO lines ("Bisync successful", "Validating
// listings...") are never among them.
std::vector<std::string> last_problems(std::string_view text, size_t n);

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
