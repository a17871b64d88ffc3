#include "rclone/bisync_report.h"

#include <algorithm>
#include <array>
#include <map>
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
std::vector<std::pair<int, std::string>> detected(std::string_view text, std::string_view what, bool prefix = false) {
  std::vector<std::pair<int, std::string>> out;
  for (std::string_view line : split_lines(text)) {
    auto b = bisync_line(read_log_line(line));
    if (b && (prefix ? b->what.starts_with(what) : b->what == what) && b->side() != 0)
      out.emplace_back(b->side(), b->path);
  }
  return out;
}

// The destination of the queue a line belongs to, kept as the text goes:
// "- Path1    Do queued copies to   - Path2" and "Resync is copying files
// to - Path1" name it; "copy1to2" and "copy2to1" in a line name it too.
class QueueSide {
 public:
  // Reads the record; gives the side the record itself names, if any.
  std::optional<RunSide> see(const LogRecord& r) {
    if (auto b = bisync_line(r)) {
      if (b->what == "Do queued copies to" || b->what == "Resync is copying files to") {
        if (b->path == "Path1") current_ = RunSide::kLocal;
        else if (b->path == "Path2") current_ = RunSide::kRemote;
      }
      return std::nullopt;
    }
    // rclone's words, never a name: "copy1to2" in a message about no file.
    if (!r.object_type.ends_with("Object")) {
      const std::string words = r.text();
      if (contains(words, "copy1to2")) return RunSide::kRemote;
      if (contains(words, "copy2to1")) return RunSide::kLocal;
    }
    return std::nullopt;
  }
  std::optional<RunSide> current() const { return current_; }

 private:
  std::optional<RunSide> current_;
};

bool is_error(const LogRecord& r) { return r.level == "error" || r.level == "critical"; }
// And the retries rclone reports at level NOTICE ("Received error: ...").
bool is_problem(const LogRecord& r) { return is_error(r) || r.level == "notice"; }

// Subjects of error messages that are a whole side or the run, never a
// file.
bool names_no_file(const LogRecord& r) {
  if (r.object_type == "string") return true;
  static constexpr std::array<std::string_view, 6> kNotFiles = {"Local file system at", "Encrypted drive", "Bisync",
                                                                "Safety abort",         "Empty ",          "S3 bucket"};
  return !r.json &&
         std::any_of(kNotFiles.begin(), kNotFiles.end(), [&](std::string_view k) { return r.object.starts_with(k); });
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
    {"not a directory", kFileWhereFolder},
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

SafetyAbort read_safety_abort(std::string_view text) {
  constexpr std::string_view kTooMany = "too many deletes (";
  SafetyAbort a;
  for (std::string_view line : split_lines(text)) {
    const LogRecord r = read_log_line(line);
    // "Safety abort" as the object of the message, or its start when the
    // message is about no object.
    constexpr std::string_view kSafetyAbort = "Safety abort";
    std::string_view words = r.msg;
    if (r.object == kSafetyAbort) {
    } else if (r.object.empty() && is_error(r) && words.starts_with(std::string(kSafetyAbort) + ": ")) {
      words.remove_prefix(kSafetyAbort.size() + 2);
    } else {
      continue;
    }
    if (words.starts_with("all files were changed")) a.all_changed = true;
    if (!words.starts_with(kTooMany)) continue;
    a.too_many_deletes = true;
    // "(>0%, 1 of 3)": the deletions and the files of the prior listing.
    std::string_view counts = words.substr(kTooMany.size());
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
  const auto changed = detected(text, "File changed", /*prefix=*/true);
  const std::set<std::pair<int, std::string>> changed_set(changed.begin(), changed.end());
  a.deletions = static_cast<uint32_t>(deleted.size());
  std::set<std::pair<int, std::string>> gone(deleted.begin(), deleted.end());
  // The new names by side and folded form, each to explain one deletion.
  std::multimap<std::pair<int, std::string>, std::string> fresh_by_fold;
  for (const auto& [side, name] : fresh) fresh_by_fold.emplace(std::make_pair(side, folded_name(name)), name);
  auto case_renamed = [&](int side, const std::string& name) {
    auto [from, to] = fresh_by_fold.equal_range({side, folded_name(name)});
    for (auto it = from; it != to; ++it) {
      if (it->second == name) continue;
      fresh_by_fold.erase(it);
      return true;
    }
    return false;
  };
  for (const auto& [side, name] : deleted) {
    if (gone.count({3 - side, name})) {
      ++a.deleted_on_both_sides;
      continue;
    }
    bool renamed = std::any_of(fresh.begin(), fresh.end(), [&, side = side, name = name](const auto& f) {
      return f.first == side && is_conflict_copy_of(f.second, name);
    });
    if (renamed) ++a.conflict_renames;
    else if (changed_set.count({3 - side, name})) ++a.changed_on_the_other_side;
    else if (case_renamed(side, name)) ++a.case_renames;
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
    const LogRecord r = read_log_line(line);
    // bisync's error about the run, never a file's.
    if (!is_error(r) || !r.object.empty()) continue;
    if (r.msg.starts_with("Empty current Path1 listing")) return RunSide::kLocal;
    if (r.msg.starts_with("Empty current Path2 listing")) return RunSide::kRemote;
  }
  return std::nullopt;
}

std::optional<SideFault> storage_fault(std::string_view text) {
  QueueSide queue;
  for (std::string_view piece : split_lines(text)) {
    const LogRecord r = read_log_line(piece);
    std::optional<RunSide> named = queue.see(r);
    // The system's words in an error's message; the file it is about is
    // the object, and its name says nothing here (nor in bisync's lines
    // about a path, which a dry run writes at level NOTICE).
    if (!is_problem(r) || bisync_line(r)) continue;
    // The system's error ends the message ("open b/f.1a2b.partial:
    // read-only file system", then rclone's " - retrying ..." at most);
    // the paths before it may hold any words.
    std::string_view m = r.msg;
    if (size_t retry = m.rfind(" - retrying"); retry != std::string_view::npos) m = m.substr(0, retry);
    const size_t colon = m.rfind(": ");
    const std::string why = lower_ascii(trim_white_space(colon == std::string_view::npos ? m : m.substr(colon + 2)));
    const std::string_view before = colon == std::string_view::npos ? std::string_view() : m.substr(0, colon);
    std::optional<StorageFault> fault;
    if (why == "no space left on device" || why.ends_with("remaining disk space") || why == "disk quota exceeded")
      fault = StorageFault::kNoSpace;
    else if (why == "read-only file system") fault = StorageFault::kReadOnly;
    else if (why == "permission denied" && before.ends_with(".partial")) fault = StorageFault::kNotWritable;
    if (!fault) continue;
    return SideFault{*fault, named.value_or(queue.current().value_or(RunSide::kLocal))};
  }
  return std::nullopt;
}

std::vector<FileFailure> file_failures(std::string_view text) {
  constexpr std::string_view kFailedTo = "Failed to ";
  std::vector<FileFailure> out;
  std::set<std::string> seen;
  // `made`: the folder failed as it was made at the destination.
  auto add = [&](std::string path, std::string_view why, bool made = false) {
    if (!seen.insert(path).second) return;
    FileFailure f = judge_failure(std::move(path), why);
    // A folder's own words: one that cannot be read cannot be entered; one
    // that cannot be made is refused by the destination.
    if (f.path.ends_with('/') && f.reason == "sem permissão de leitura")
      f.reason = made ? "sem permissão de escrita no destino" : "sem permissão para abrir a pasta";
    out.push_back(std::move(f));
  };
  // The folder rclone was making last: an empty folder's copy that fails
  // is reported only by the run's end ("Failed to bisync: mkdir {the
  // remote's path}: {why}"), after rclone said which folder it was making.
  std::optional<std::string> making;
  // The files a check found on one side only ("file not in Local file
  // system at ..."), which bisync then fails to rename into conflict copies
  // when one side's is a folder ("rename failed for a/y: is a directory not
  // a file"): a file and a folder of one name, both new.
  std::vector<std::string> missing_on_a_side;
  for (std::string_view line : split_lines(text)) {
    const LogRecord r = read_log_line(line);
    if (r.json && is_error(r) && !r.object.empty() && r.object_type.ends_with("Object") &&
        r.msg.starts_with("file not in ")) {
      missing_on_a_side.push_back(r.object);
      continue;
    }
    if (r.json && is_error(r) && r.object.empty() && r.msg.ends_with(": is a directory not a file")) {
      for (const std::string& name : missing_on_a_side)
        if (r.msg.find("/" + name + ": is a directory not a file") != std::string::npos) {
          FileFailure f;
          f.path = name + "/";
          f.reason = kFileAndFolderOfOneName;
          f.of_the_file = true;
          if (seen.insert(f.path).second) out.push_back(std::move(f));
        }
      continue;
    }
    if (r.json && r.msg == "Making directory" && !r.object.empty()) {
      making = r.object;
      continue;
    }
    if (making && r.object.empty() && is_problem(r)) {
      // "Failed to bisync: mkdir /nas/...: file name too long".
      for (std::string_view head : {"Failed to bisync: mkdir ", "Bisync critical error: mkdir "}) {
        if (!r.msg.starts_with(head)) continue;
        size_t colon = r.msg.rfind(": ");
        if (colon != std::string::npos && colon > head.size())
          add(*making + "/", std::string_view(r.msg).substr(colon + 2), /*made=*/true);
        break;
      }
      continue;
    }
    if (!is_error(r) || r.object.empty()) continue;
    // A folder that could not be read while bisync listed it ("failed to
    // get info about directory entry ...: permission denied", its object
    // the folder).
    if (r.json && r.object_type == "string" && r.object != "Safety abort" &&
        (r.msg.starts_with("failed to get info about directory entry") ||
         r.msg.starts_with("error reading source directory") || r.msg.starts_with("failed to open directory"))) {
      std::string_view m = r.msg;
      size_t colon = m.rfind(": ");
      add(r.object + "/", colon == std::string_view::npos ? m : m.substr(colon + 2));
      continue;
    }
    // A file copied onto a folder of its name (a file replaced by a folder
    // on one side, its old copy still a file on the other): rclone cannot
    // put its partial copy in place ("x.1a2b3c4d.partial: partial file
    // rename failed: can't move object - incompatible remotes"). The name
    // fails, as a file and as a folder, until one of the two is renamed.
    if (r.json && r.msg.starts_with("partial file rename failed") && r.object.ends_with(".partial")) {
      std::string_view name = std::string_view(r.object).substr(0, r.object.size() - 8);
      size_t dot = name.rfind('.');
      if (dot != std::string_view::npos && dot > 0) {
        FileFailure f;
        f.path = std::string(name.substr(0, dot)) + "/";
        f.reason = kFileAndFolderOfOneName;
        f.of_the_file = true;
        if (seen.insert(f.path).second) out.push_back(std::move(f));
      }
      continue;
    }
    if (names_no_file(r) || !r.msg.starts_with(kFailedTo)) continue;
    // "Failed to copy: {why}": the verb's own colon ends it.
    std::string_view rest = std::string_view(r.msg).substr(kFailedTo.size());
    size_t verb_end = rest.find(": ");
    std::string_view why = verb_end == std::string_view::npos ? rest : rest.substr(verb_end + 2);
    add(r.json ? r.object : unquoted_name(r.object), why);
  }
  return out;
}

}  // namespace tovara
