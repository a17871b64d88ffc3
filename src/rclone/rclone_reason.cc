/*
 * Finds the first error rclone reported in a run's output and removes the work folder's paths from
 * it. rclone_reason walks the lines in order: a JSON record counts when its level is error or
 * critical, and a plain line counts when error_message finds a stamped ERROR or CRITICAL level.
 * The first message still non-empty after without_paths_below wins, so a line that held only
 * work-folder paths is passed over.
 */
#include "rclone/rclone_reason.h"

#include <cctype>

#include "platform/text.h"
#include "rclone/rclone_output.h"

namespace tovara {
namespace {

// "2026/12/16 21:44:22 ERROR : why" and "... CRITICAL: why" give "why".
std::optional<std::string_view> error_message(std::string_view line) {
  // ERROR is tried before CRITICAL, each at its first occurrence in the line only. In "a file
  // named ERROR : here.txt" the stamp "a file named" holds letters and is refused.
  for (std::string_view level : {"ERROR", "CRITICAL"}) {
    size_t at = line.find(" " + std::string(level));
    if (at == std::string_view::npos) continue;
    std::string_view stamp = line.substr(0, at);
    // The time stamp: digits, "/", ":", "." and one blank only.
    bool stamped = !stamp.empty();
    for (char c : stamp)
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '/' && c != ':' && c != '.' && c != ' ') stamped = false;
    if (!stamped) continue;
    std::string_view rest = line.substr(at + 1 + level.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // The colon may follow blanks ("ERROR : why") or the level directly ("CRITICAL: why").
    if (rest.empty() || rest.front() != ':') continue;
    rest.remove_prefix(1);
    return trim_white_space(rest);
  }
  return std::nullopt;
}

bool ends_path(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\''; }

std::string without_paths_below(std::string text, const std::string& folder) {
  // An empty folder would be found at every position without consuming any text, so the loop below
  // would never end.
  if (folder.empty()) return text;
  for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
    // The path runs to a blank or quote and takes a trailing ':' with it. In "/w/x.lst: open
    // failed" the cut is "/w/x.lst:", leaving " open failed", trimmed at the end to "open failed".
    size_t end = at + folder.size();
    while (end < text.size() && !ends_path(text[end])) ++end;
    size_t begin = at;
    // The separator that introduced the path goes with it.
    while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == ':')) --begin;
    text.erase(begin, end - begin);
    // The search resumes where the cut began, since the text after the removed path now starts
    // there; back-to-back paths are each removed.
    at = begin;
  }
  return std::string(trim_white_space(text));
}

}  // namespace

std::optional<std::string> rclone_reason(std::string_view text, const std::filesystem::path& workdir) {
  for (std::string_view line : split_lines(text)) {
    std::optional<std::string> message;
    if (LogRecord r = read_log_line(line); r.json) {
      if (r.level == "error" || r.level == "critical") message = std::string(trim_white_space(r.text()));
    } else if (auto plain = error_message(line)) {
      message = std::string(*plain);
    }
    if (!message || message->empty()) continue;
    std::string reason = without_paths_below(std::move(*message), workdir.string());
    if (!reason.empty()) return reason;
  }
  return std::nullopt;
}

}  // namespace tovara
