#include "rclone/rclone_output.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/json_reader.h"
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

// rclone's words that end a per-file message of its plain log, "{path}:
// {words}", and those that begin one.
constexpr std::array<std::string_view, 3> kOpsWhole = {"Deleted", "Updated",
                                                       "Updated modification time in destination"};
constexpr std::array<std::string_view, 6> kOpsStart = {"Copied (",        "Moved (",           "Failed to ",
                                                       "Skipped copy as", "Skipped delete as", "Made directory"};

bool is_op(std::string_view msg) {
  for (std::string_view w : kOpsWhole)
    if (msg == w) return true;
  for (std::string_view w : kOpsStart)
    if (msg.starts_with(w)) return true;
  return false;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A line of rclone's plain log, taken apart as its words allow.
LogRecord read_plain_line(std::string_view line) {
  LogRecord r;
  std::string_view m = log_message(line);
  if (m.size() != line.size()) {
    std::string_view head = line.substr(0, line.size() - m.size());
    size_t colon = head.rfind(':');
    head = trim_white_space(head.substr(0, colon));
    size_t blank = head.rfind(' ');
    r.level = lower_ascii(blank == std::string_view::npos ? head : head.substr(blank + 1));
  }
  r.msg = std::string(m);
  // bisync's lines, indented when quoted without their log start.
  if (std::string_view t = trim_white_space(m); t.starts_with("- ")) {
    r.msg = std::string(m.substr(m.find('-')));
    return r;
  }
  if (m.starts_with("Safety abort: ")) {
    r.object = "Safety abort";
    r.object_type = "string";
    r.msg = std::string(m.substr(14));
    return r;
  }
  // "{path}: {words}": the split nearest the end whose words are rclone's.
  for (size_t at = m.rfind(": "); at != std::string_view::npos && at > 0; at = m.rfind(": ", at - 1)) {
    std::string_view words = m.substr(at + 2);
    if (!is_op(words)) continue;
    // "Failed to copy: {why}" holds further colons; the first such split
    // from the start is rclone's.
    r.object = std::string(m.substr(0, at));
    r.msg = std::string(words);
    if (!words.starts_with("Failed to ")) break;
    if (at == 0) break;
  }
  return r;
}

}  // namespace

std::string unquoted_name(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::string(token);
  std::string out;
  std::string_view s = token.substr(1, token.size() - 2);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    char k = s[++i];
    // n hex digits after the escape letter, if they are there.
    auto hex = [&](size_t n) -> std::optional<uint32_t> {
      if (i + n >= s.size()) return std::nullopt;
      uint32_t v = 0;
      for (size_t j = 1; j <= n; ++j) {
        char h = s[i + j];
        int d = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      return v;
    };
    switch (k) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x':
        if (auto v = hex(2)) {
          out.push_back(static_cast<char>(*v));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      case 'u':
      case 'U':
        if (auto v = hex(k == 'u' ? 4 : 8)) {
          append_utf8(out, static_cast<char32_t>(*v));
          i += k == 'u' ? 4 : 8;
        } else {
          out.push_back('\\');
          out.push_back(k);
        }
        break;
      default:
        out.push_back(k);
        break;  // \" \\ and the like
    }
  }
  return out;
}

bool LogRecord::from_bisync() const {
  if (json) return source.starts_with("bisync/");
  return object.empty() && msg.starts_with("- ");
}

std::string LogRecord::text() const {
  if (object.empty()) return msg;
  return object + ": " + msg;
}

LogRecord read_log_line(std::string_view line) {
  std::string_view t = trim_white_space(line);
  if (t.starts_with('{') && t.ends_with('}')) {
    auto doc = parse_json(t);
    if (doc.ok() && doc->is_object()) {
      if (auto msg = doc->get_string("msg")) {
        LogRecord r;
        r.json = true;
        r.msg = strip_escapes(*msg);
        r.level = doc->get_string("level").value_or("");
        r.object = doc->get_string("object").value_or("");
        r.object_type = doc->get_string("objectType").value_or("");
        r.source = doc->get_string("source").value_or("");
        return r;
      }
    }
  }
  return read_plain_line(line);
}

std::vector<LogRecord> log_records(std::string_view text) {
  std::vector<LogRecord> out;
  for (std::string_view line : split_lines(text)) out.push_back(read_log_line(line));
  return out;
}

std::optional<BisyncLine> bisync_line(const LogRecord& r) {
  if (!r.from_bisync()) return std::nullopt;
  std::string_view m = r.msg;
  if (!m.starts_with("- ")) return std::nullopt;
  m.remove_prefix(2);
  size_t blank = m.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  BisyncLine b;
  b.who = std::string(m.substr(0, blank));
  m.remove_prefix(blank);
  // The words never hold " - "; the path may.
  size_t dash = m.find(" - ");
  if (dash == std::string_view::npos) {
    b.what = std::string(trim_white_space(m));
    return b;
  }
  b.what = std::string(trim_white_space(m.substr(0, dash)));
  b.path = unquoted_name(m.substr(dash + 3));
  return b;
}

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

std::optional<uint32_t> progress_percent(std::string_view raw) {
  const LogRecord r = read_log_line(raw);
  // Statistics are rclone's accounting's own; no file's name is in them.
  if (r.json && !r.source.starts_with("accounting/")) return std::nullopt;
  const std::string msg = r.json ? std::string(trim_white_space(r.msg)) : std::string(raw);
  std::string_view line = msg;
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

bool reports_file_change(const LogRecord& r) {
  if (r.object.empty() || r.object_type == "string") return false;
  const std::string_view m = r.msg;
  return m == "Deleted" || m.starts_with("Updated") || m.starts_with("Copied (") || m.starts_with("Moved (");
}

bool reports_file_change(std::string_view line) { return reports_file_change(read_log_line(line)); }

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
  std::optional<std::string> both;
  for (std::string_view line : split_lines(text)) {
    if (out.size() >= kMaxConflictLines) break;
    const LogRecord r = read_log_line(line);
    auto b = bisync_line(r);
    if (!b) continue;
    if (b->what == kChangedOnBothSides) {
      both = r.json ? r.msg : std::string(line);
      continue;
    }
    if (!both || !(b->what == kRenamedPath1Copy || b->what == kRenamedPath2Copy)) continue;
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

std::vector<std::string> last_problems(std::string_view text, size_t n) {
  std::vector<std::string> out;
  const std::vector<LogRecord> records = log_records(text);
  for (size_t i = records.size(); i > 0 && out.size() < n; --i) {
    const LogRecord& r = records[i - 1];
    if (r.level != "error" && r.level != "critical" && r.level != "notice" && r.level != "warning") continue;
    // bisync's lines about a path list what it does, they are no problem.
    if (bisync_line(r)) continue;
    std::string t(trim_white_space(r.text()));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

PreviewCounts count_preview(std::string_view text) {
  PreviewCounts c;
  // Which side the copies that follow go to: each queue of bisync (and each
  // half of a re-baseline) opens with a line that names it.
  std::optional<int> to;
  for (std::string_view line : split_lines(text)) {
    const LogRecord r = read_log_line(line);
    if (auto b = bisync_line(r)) {
      // "- Path1    Do queued copies to    - Path2".
      if (b->what == "Do queued copies to" || b->what == "Resync is copying files to")
        to = b->path == "Path1" ? std::optional<int>(1) : b->path == "Path2" ? std::optional<int>(2) : std::nullopt;
      continue;
    }
    // "{path}: Skipped copy as --dry-run is set (size 2)".
    if (r.object.empty() || r.object_type == "string") continue;
    if (r.msg.starts_with("Skipped delete as --dry-run is set")) {
      ++c.deletes;
    } else if (r.msg.starts_with("Skipped copy as --dry-run is set")) {
      if (to == 2) ++c.to_remote;
      else if (to == 1) ++c.to_local;
    }
  }
  return c;
}

}  // namespace tovara
