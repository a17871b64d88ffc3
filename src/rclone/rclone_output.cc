#include "rclone/rclone_output.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/text.h"

namespace tovara {
namespace {

constexpr char kEsc = '\x1b';

// ASCII lower-casing. The fragments looked for ("conflict", "copy to path2",
// "queue delete", ...) are ASCII, and no character outside ASCII lower-cases
// into one of their letters, so this finds exactly what full Unicode
// lower-casing would.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// An unsigned 32-bit decimal: an optional leading "+", digits only, no overflow.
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
  static constexpr std::array<std::string_view, 4> kChanges = {": Copied", ": Updated", ": Deleted", ": Moved"};
  return std::any_of(kChanges.begin(), kChanges.end(), [&](std::string_view k) { return contains(line, k); });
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
  PreviewCounts c;
  uint32_t queued = 0, detected = 0;
  bool applied = false;
  for (std::string_view piece : split_lines(text)) {
    std::string line = lower_ascii(piece);
    if (contains(line, "copy to path2")) ++c.to_remote;
    else if (contains(line, "copy to path1")) ++c.to_local;
    if (contains(line, "queue delete")) ++queued;
    if (contains(line, "file was deleted")) ++detected;
    if (contains(line, "applying changes")) applied = true;
  }
  c.deletes = applied || queued > 0 ? queued : detected;
  return c;
}

namespace {

// The path a change line names: what follows the message, its leading
// "- " taken off ("INFO  : - Path2    File was deleted    - a/b.txt").
std::string_view named_path(std::string_view line, size_t after) {
  std::string_view rest = trim_white_space(line.substr(after));
  if (rest.starts_with("- ")) rest.remove_prefix(2);
  return trim_white_space(rest);
}

// The side a change line is about, from the words before its message.
int side_of(std::string_view head) {
  if (contains(head, "Path1")) return 1;
  if (contains(head, "Path2")) return 2;
  return 0;
}

// "{name}.conflict{digits}".
bool is_conflict_copy_of(std::string_view copy, std::string_view name) {
  constexpr std::string_view kSuffix = ".conflict";
  if (!copy.starts_with(name)) return false;
  copy.remove_prefix(name.size());
  if (!copy.starts_with(kSuffix)) return false;
  copy.remove_prefix(kSuffix.size());
  return !copy.empty() && std::all_of(copy.begin(), copy.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

SafetyAbort read_safety_abort(std::string_view text) {
  constexpr std::string_view kDeleted = "File was deleted";
  constexpr std::string_view kNew = "File is new";
  constexpr std::string_view kTooMany = "Safety abort: too many deletes (";
  SafetyAbort a;
  std::vector<std::pair<int, std::string_view>> deleted, fresh;
  for (std::string_view line : split_lines(text)) {
    if (contains(line, "Safety abort: all files were changed")) a.all_changed = true;
    if (size_t at = line.find(kTooMany); at != std::string_view::npos) {
      a.too_many_deletes = true;
      // "(>0%, 1 of 3)": the deletions and the files of the prior listing.
      std::string_view counts = line.substr(at + kTooMany.size());
      size_t comma = counts.find(", "), of = counts.find(" of "), close = counts.find(')');
      if (comma != std::string_view::npos && of != std::string_view::npos && close != std::string_view::npos &&
          comma < of && of < close) {
        auto k = parse_u32(counts.substr(comma + 2, of - comma - 2));
        auto n = parse_u32(counts.substr(of + 4, close - of - 4));
        if (k && n && *n > 0) {
          uint64_t need = (uint64_t{100} * *k + *n - 1) / *n;
          a.max_delete_needed =
              std::max<uint32_t>(a.max_delete_needed, static_cast<uint32_t>(std::min<uint64_t>(need, 100)));
        }
      }
    }
    if (size_t at = line.find(kDeleted); at != std::string_view::npos) {
      deleted.emplace_back(side_of(line.substr(0, at)), named_path(line, at + kDeleted.size()));
    } else if (size_t at = line.find(kNew); at != std::string_view::npos) {
      fresh.emplace_back(side_of(line.substr(0, at)), named_path(line, at + kNew.size()));
    }
  }
  a.deletions = static_cast<uint32_t>(deleted.size());
  for (const auto& [side, name] : deleted) {
    bool renamed = std::any_of(fresh.begin(), fresh.end(), [&, side = side, name = name](const auto& f) {
      return f.first == side && is_conflict_copy_of(f.second, name);
    });
    if (renamed) ++a.conflict_renames;
  }
  return a;
}

std::optional<RunSide> no_space_side(std::string_view text) {
  bool full = false;
  std::optional<RunSide> side;
  for (std::string_view piece : split_lines(text)) {
    std::string line = lower_ascii(piece);
    if (!contains(line, "no space left on device") && !contains(line, "remaining disk space") &&
        !contains(line, "disk quota exceeded"))
      continue;
    full = true;
    if (contains(line, "copy1to2")) side = RunSide::kRemote;
    else if (contains(line, "copy2to1")) side = RunSide::kLocal;
  }
  if (!full) return std::nullopt;
  return side.value_or(RunSide::kLocal);
}

}  // namespace tovara
