// Feeds arbitrary bytes, as rclone's output could hold them, to every
// reader of that output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/text.h"
#include "rclone/bisync_report.h"
#include "rclone/rclone_output.h"

// libFuzzer calls this with each input and expects 0 back; only crashes, hangs or sanitizer
// reports count as failures.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The bytes are cleaned first, as the engine cleans them, so the line readers below see what
  // they would see in use; strip_escapes itself gets the raw bytes.
  std::string text = tovara::strip_escapes(raw);
  for (std::string_view line : tovara::split_lines(text)) {
    (void)tovara::progress_percent(line);
    (void)tovara::reports_file_change(line);
    (void)tovara::bisync_line(tovara::read_log_line(line));
  }
  (void)tovara::count_changes(text);
  (void)tovara::conflict_lines(text, "s");
  (void)tovara::last_lines(text, tovara::kFailureTailLines);
  (void)tovara::last_problems(text, tovara::kFailureTailLines);
  (void)tovara::count_preview(text);
  (void)tovara::read_safety_abort(text);
  (void)tovara::detected_deletions(text);
  (void)tovara::empty_current_listing(text);
  (void)tovara::storage_fault(text);
  (void)tovara::file_failures(text);
  (void)tovara::unquoted_name(text);
  return 0;
}
