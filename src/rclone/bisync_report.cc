#include "rclone/bisync_report.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "platform/text.h"
#include "rclone/rclone_output.h"

namespace tovara {
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The path a change line names: what follows the message, its leading
// "- " taken off ("INFO  : - Path2    File was deleted    - a/b.txt"),
// in rclone's quotes when it needs them.
std::string named_path(std::string_view line, size_t after) {
  std::string_view rest = trim_white_space(line.substr(after));
  if (rest.starts_with("- ")) rest.remove_prefix(2);
  return unquoted_name(trim_white_space(rest));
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

constexpr std::string_view kDeleted = "File was deleted";
constexpr std::string_view kNew = "File is new";

// The detection lines of one kind: (side, path) in the order given.
std::vector<std::pair<int, std::string>> detected(std::string_view text, std::string_view what) {
  std::vector<std::pair<int, std::string>> out;
  for (std::string_view line : split_lines(text)) {
    size_t at = line.find(what);
    if (at == std::string_view::npos) continue;
    int side = side_of(line.substr(0, at));
    if (side != 0) out.emplace_back(side, named_path(line, at + what.size()));
  }
  return out;
}

// The destination of the queue a line belongs to, kept as the text goes:
// "- Path1    Do queued copies to   - Path2" and "Resync is copying files
// to - Path1" name it; "copy1to2" and "copy2to1" in a line name it too.
class QueueSide {
 public:
  // Reads the line; gives the side the line itself names, if any.
  std::optional<RunSide> see(std::string_view line) {
    if (contains(line, "copy1to2")) return RunSide::kRemote;
    if (contains(line, "copy2to1")) return RunSide::kLocal;
    if (contains(line, "Do queued copies to") || contains(line, "Resync is copying files to")) {
      size_t dash = line.rfind("- ");
      if (dash != std::string_view::npos) {
        std::string_view to = trim_white_space(line.substr(dash + 2));
        if (to == "Path1") current_ = RunSide::kLocal;
        else if (to == "Path2") current_ = RunSide::kRemote;
      }
    }
    return std::nullopt;
  }
  std::optional<RunSide> current() const { return current_; }

 private:
  std::optional<RunSide> current_;
};

// A message of rclone's log at level ERROR: what follows "ERROR : ".
std::optional<std::string_view> error_message(std::string_view line) {
  constexpr std::string_view kError = " ERROR : ";
  size_t at = line.find(kError);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + kError.size());
}

// Subjects of ERROR lines that are a whole side or the run, never a file.
bool names_no_file(std::string_view subject) {
  static constexpr std::array<std::string_view, 6> kNotFiles = {"Local file system at", "Encrypted drive", "Bisync",
                                                                "Safety abort",         "Empty ",          "S3 bucket"};
  return std::any_of(kNotFiles.begin(), kNotFiles.end(), [&](std::string_view k) { return subject.starts_with(k); });
}

// The reasons that lie with a file itself, in the person's words; the key
// is the end of rclone's (the system's) text, in lower case.
struct KnownReason {
  std::string_view ends;
  std::string_view words;
};
constexpr std::array<KnownReason, 6> kFileReasons = {{
    {"permission denied", "sem permissão de leitura"},
    {"file name too long", "nome longo demais para o destino"},
    {"not a directory", "um arquivo ocupa o lugar de uma pasta"},
    {"is a directory", "uma pasta ocupa o lugar do arquivo"},
    {"no such file or directory", "sumiu durante a cópia"},
    {"invalid argument", "nome inválido para o destino"},
}};

// "can't copy - source file is being updated (size changed from 1 to 2)".
constexpr std::string_view kBeingUpdated = "source file is being updated";

FileFailure judge_failure(std::string path, std::string_view why) {
  FileFailure f;
  f.path = std::move(path);
  const std::string lower = lower_ascii(trim_white_space(why));
  if (contains(lower, kBeingUpdated)) {
    f.reason = "mudou durante a cópia";
    f.of_the_file = true;
    return f;
  }
  for (const KnownReason& k : kFileReasons) {
    if (!lower.ends_with(k.ends)) continue;
    // Writing the destination's partial copy is the destination's fault,
    // not the file's (storage_fault says so).
    if (k.ends == "permission denied" && contains(lower, ".partial: ")) break;
    f.reason = std::string(k.words);
    f.of_the_file = true;
    return f;
  }
  // rclone's own text: its last part is the system's error.
  std::string_view w = trim_white_space(why);
  size_t colon = w.rfind(": ");
  f.reason = std::string(colon == std::string_view::npos ? w : w.substr(colon + 2));
  return f;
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

SafetyAbort read_safety_abort(std::string_view text) {
  constexpr std::string_view kTooMany = "Safety abort: too many deletes (";
  SafetyAbort a;
  for (std::string_view line : split_lines(text)) {
    if (contains(line, "Safety abort: all files were changed")) a.all_changed = true;
    size_t at = line.find(kTooMany);
    if (at == std::string_view::npos) continue;
    a.too_many_deletes = true;
    // "(>0%, 1 of 3)": the deletions and the files of the prior listing.
    std::string_view counts = line.substr(at + kTooMany.size());
    size_t comma = counts.find(", "), of = counts.find(" of "), close = counts.find(')');
    if (comma == std::string_view::npos || of == std::string_view::npos || close == std::string_view::npos ||
        comma >= of || of >= close)
      continue;
    auto k = parse_u32(counts.substr(comma + 2, of - comma - 2));
    auto n = parse_u32(counts.substr(of + 4, close - of - 4));
    if (k && n && *n > 0) {
      uint64_t need = (uint64_t{100} * *k + *n - 1) / *n;
      a.max_delete_needed =
          std::max<uint32_t>(a.max_delete_needed, static_cast<uint32_t>(std::min<uint64_t>(need, 100)));
    }
  }
  const auto deleted = detected(text, kDeleted);
  const auto fresh = detected(text, kNew);
  a.deletions = static_cast<uint32_t>(deleted.size());
  std::set<std::pair<int, std::string>> gone(deleted.begin(), deleted.end());
  for (const auto& [side, name] : deleted) {
    if (gone.count({3 - side, name})) {
      ++a.deleted_on_both_sides;
      continue;
    }
    bool renamed = std::any_of(fresh.begin(), fresh.end(), [&, side = side, name = name](const auto& f) {
      return f.first == side && is_conflict_copy_of(f.second, name);
    });
    if (renamed) ++a.conflict_renames;
  }
  return a;
}

std::vector<std::string> detected_deletions(std::string_view text) {
  std::set<std::string> keys;
  for (const auto& [side, path] : detected(text, kDeleted)) keys.insert(std::to_string(side) + ":" + path);
  return {keys.begin(), keys.end()};
}

std::optional<RunSide> empty_current_listing(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (contains(line, "Empty current Path1 listing")) return RunSide::kLocal;
    if (contains(line, "Empty current Path2 listing")) return RunSide::kRemote;
  }
  return std::nullopt;
}

std::optional<SideFault> storage_fault(std::string_view text) {
  QueueSide queue;
  for (std::string_view piece : split_lines(text)) {
    std::optional<RunSide> named = queue.see(piece);
    std::string line = lower_ascii(piece);
    std::optional<StorageFault> fault;
    if (contains(line, "no space left on device") || contains(line, "remaining disk space") ||
        contains(line, "disk quota exceeded"))
      fault = StorageFault::kNoSpace;
    else if (contains(line, "read-only file system")) fault = StorageFault::kReadOnly;
    else if (contains(line, ".partial: permission denied")) fault = StorageFault::kNotWritable;
    if (!fault) continue;
    return SideFault{*fault, named.value_or(queue.current().value_or(RunSide::kLocal))};
  }
  return std::nullopt;
}

std::vector<FileFailure> file_failures(std::string_view text) {
  constexpr std::string_view kFailedTo = ": Failed to ";
  std::vector<FileFailure> out;
  std::set<std::string> seen;
  for (std::string_view line : split_lines(text)) {
    auto message = error_message(line);
    if (!message) continue;
    size_t at = message->find(kFailedTo);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view subject = message->substr(0, at);
    if (names_no_file(subject)) continue;
    // "Failed to copy: {why}": the verb's own colon ends it.
    std::string_view rest = message->substr(at + kFailedTo.size());
    size_t verb_end = rest.find(": ");
    std::string_view why = verb_end == std::string_view::npos ? rest : rest.substr(verb_end + 2);
    std::string path = unquoted_name(subject);
    if (!seen.insert(path).second) continue;
    out.push_back(judge_failure(std::move(path), why));
  }
  return out;
}

}  // namespace tovara
