#include "rclone/rclone_output.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/text.h"

namespace tovara {
namespace {

constexpr char kEsc = '\x1b';

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The message of a log line: what follows "{date} {time} {LEVEL} : " (or
// "{LEVEL} : "), or the whole line when it has no such start.
std::string_view log_message(std::string_view line) {
  size_t i = 0;
  if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' && line[19] == ' ')
    i = 20;
  // "INFO  : ", "ERROR : ", "NOTICE: ": the level, blanks, a colon, a blank.
  const size_t level = i;
  while (i < line.size() && line[i] >= 'A' && line[i] <= 'Z') ++i;
  if (i - level < 4) return line;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != ':') return line;
  ++i;
  if (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

// The first piece ending in "%" whose rest parses, pieces split at every
// blank and comma.
std::optional<uint32_t> first_percent_piece(std::string_view line) {
  size_t i = 0;
  while (i <= line.size()) {
    size_t j = line.find_first_of(" ,", i);
    if (j == std::string_view::npos) j = line.size();
    std::string_view piece = line.substr(i, j - i);
    if (!piece.empty() && piece.back() == '%') {
      piece.remove_suffix(1);
      if (auto v = parse_u32(trim_white_space(piece))) return v;
    }
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c != kEsc) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) break;  // a lone escape at the end
    char k = text[i + 1];
    if (k == '[') {
      // CSI: parameter bytes, intermediate bytes, one final byte.
      size_t j = i + 2;
      while (j < n && static_cast<unsigned char>(text[j]) >= 0x30 && static_cast<unsigned char>(text[j]) <= 0x3f) ++j;
      while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x2f) ++j;
      if (j < n && static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7e) ++j;
      i = j;
    } else if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
      // OSC and other strings: up to BEL or ESC '\'.
      size_t j = i + 2;
      while (j < n) {
        if (text[j] == '\a') {
          ++j;
          break;
        }
        if (text[j] == kEsc && j + 1 < n && text[j + 1] == '\\') {
          j += 2;
          break;
        }
        ++j;
      }
      i = j;
    } else if (static_cast<unsigned char>(k) >= 0x20 && static_cast<unsigned char>(k) <= 0x2f) {
      // ESC, intermediates, final (character-set choices and the like).
      size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x2f) ++j;
      if (j < n) ++j;
      i = j;
    } else {
      i += 2;  // a two-character escape
    }
  }
  return out;
}

std::optional<uint32_t> progress_percent(std::string_view line) {
  if (contains(line, "Transferred:")) return first_percent_piece(line);
  // One-line stats: "<done> / <total>, <pct>% or -, <rate>/s, ETA <eta>".
  size_t eta = line.rfind(", ETA ");
  if (eta == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, eta);
  size_t rate = head.rfind(", ");
  if (rate == std::string_view::npos || !head.substr(rate + 2).ends_with("/s")) return std::nullopt;
  head = head.substr(0, rate);
  size_t pct = head.rfind(", ");
  if (pct == std::string_view::npos || !contains(head.substr(0, pct), " / ")) return std::nullopt;
  std::string_view piece = trim_white_space(head.substr(pct + 2));
  if (!piece.ends_with("%")) return std::nullopt;
  piece.remove_suffix(1);
  return parse_u32(trim_white_space(piece));
}

bool reports_file_change(std::string_view line) {
  std::string_view m = log_message(line);
  // bisync's own lines about a path ("- Path1    File is new  - y: Deleted")
  // name it; they change nothing.
  if (m.starts_with("- ")) return false;
  // "{path}: {operation}": the operation ends the line, so that a name
  // holding the same words is not taken for one.
  for (std::string_view op : {": Deleted", ": Updated", ": Updated modification time in destination"})
    if (m.size() > op.size() && m.ends_with(op)) return true;
  for (std::string_view op : {": Copied (", ": Moved ("}) {
    size_t at = m.rfind(op);
    if (at != std::string_view::npos && at > 0 && m.find(')', at) != std::string_view::npos) return true;
  }
  return false;
}

uint32_t count_changes(std::string_view text) {
  uint32_t n = 0;
  for (std::string_view line : split_lines(text))
    if (reports_file_change(line)) ++n;
  return n;
}

std::vector<std::string> conflict_lines(std::string_view text, std::string_view space_id) {
  std::vector<std::string> out;
  // The last file reported changed on both sides whose outcome (renamed
  // copies, or equal copies) has not been seen yet; bisync reports one file
  // at a time.
  std::optional<std::string_view> both;
  for (std::string_view line : split_lines(text)) {
    if (out.size() >= kMaxConflictLines) break;
    if (contains(line, kChangedOnBothSides)) {
      both = line;
      continue;
    }
    if (!both || !(contains(line, kRenamedPath1Copy) || contains(line, kRenamedPath2Copy))) continue;
    std::string entry = "[";
    entry += space_id;
    entry += "] ";
    entry += trim_white_space(*both);
    out.push_back(std::move(entry));
    both.reset();
  }
  return out;
}

std::vector<std::string> last_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string> out;
  for (size_t i = lines.size(); i > 0 && out.size() < n; --i) out.emplace_back(lines[i - 1]);
  return out;
}

PreviewCounts count_preview(std::string_view text) {
  // "{path}: Skipped copy as --dry-run is set (size 2)": the last such
  // part of the line is rclone's, whatever the name holds.
  constexpr std::string_view kSkipped = ": Skipped ";
  constexpr std::string_view kCopy = "copy as --dry-run is set";
  constexpr std::string_view kDelete = "delete as --dry-run is set";
  PreviewCounts c;
  // Which side the copies that follow go to: each queue of bisync (and each
  // half of a re-baseline) opens with a line that names it.
  std::optional<int> to;
  for (std::string_view line : split_lines(text)) {
    std::string_view m = log_message(line);
    if (m.starts_with("- ")) {
      // bisync's own lines: "- Path1    Do queued copies to    - Path2".
      if (contains(m, "Do queued copies to") || contains(m, "Resync is copying files to")) {
        std::string_view dest = trim_white_space(m.substr(m.rfind('-') + 1));
        to = dest == "Path1" ? std::optional<int>(1) : dest == "Path2" ? std::optional<int>(2) : std::nullopt;
      }
      continue;
    }
    size_t at = m.rfind(kSkipped);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view what = m.substr(at + kSkipped.size());
    if (what.starts_with(kDelete)) {
      ++c.deletes;
    } else if (what.starts_with(kCopy)) {
      if (to == 2) ++c.to_remote;
      else if (to == 1) ++c.to_local;
    }
  }
  return c;
}

}  // namespace tovara
