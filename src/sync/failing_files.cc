/*
 * Keeps a space's list of files whose transfers failed, sets them aside from bisync and later
 * gives them back. set_aside records each new failing path with a stamp of the local file and the
 * time, cuts its lines (or everything below a folder path) out of both bisync listings, and stores
 * the cut lines. exclude_args turns the list into rclone --exclude patterns. take_back_due gives a
 * file back when its stamp changed, its retry time passed or the clock went back, pasting its
 * stored lines back in. load and save keep the list as JSON in the working folder.
 */
#include "sync/failing_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/text.h"
#include "sync/baseline.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPath1Suffix = ".path1.lst";
constexpr std::string_view kPath2Suffix = ".path2.lst";

// What a retry looks at: the kind, size and times of the local file.
std::string local_stamp(const ActiveSpace& space, const std::string& path) {
  // lstat stamps a symlink itself, not its target. A path that cannot be read gives an empty
  // stamp, so a file missing both then and now still matches.
  struct stat st {};
  if (::lstat((space.local / path).c_str(), &st) != 0) return {};
  const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : 'o';
  // Any change in kind, size, mtime or ctime (to the nanosecond) or mode makes a new stamp; a
  // touch changes the mtime part, so the next take_back_due gives the file back.
  return std::string(1, kind) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + ":" + std::to_string(st.st_mode);
}

// The two listings of a working folder (either may be missing).
struct Listings {
  std::optional<fs::path> path1, path2;
};

// Listings are found by suffix; if several files match, the last one iterated wins. A folder that
// cannot be read stops the loop and gives neither listing.
Listings find_listings(const fs::path& workdir) {
  Listings l;
  std::error_code ec;
  for (fs::directory_iterator it(workdir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(kPath1Suffix)) l.path1 = it->path();
    if (name.ends_with(kPath2Suffix)) l.path2 = it->path();
  }
  return l;
}

// The set-aside path a listing's path falls under: itself, or a folder
// ("x/") that holds it or is it.
std::optional<std::string> aside_as(const std::vector<std::string>& out, const std::string& path) {
  // A line with no path is never set aside.
  if (path.empty()) return std::nullopt;
  for (const std::string& o : out) {
    if (o == path) return o;
    // The first match in out wins. A folder entry "docs/" matches the folder's own line "docs" and
    // everything under it, such as "docs/a.txt"; a plain "docs" matches only itself.
    if (o.ends_with('/') && (path + "/" == o || path.starts_with(o))) return o;
  }
  return std::nullopt;
}

// Rewrites a listing (the one place that edits bisync's files): drops the lines of `out` (giving them back by path)
// and appends `in` (lines whose path the listing does not hold yet).
Status edit_listing(const fs::path& listing, const std::vector<std::string>& out, const std::vector<std::string>& in,
                    std::map<std::string, std::string>* taken) {
  std::string text;
  std::vector<std::string> present;
  Status st = read_lines(listing, [&](std::string_view line) {
    std::string path = listing_line_path(line);
    if (auto set_aside = aside_as(out, path)) {
      if (taken) {
        // A folder keeps the lines of everything below it.
        std::string& kept = (*taken)[*set_aside];
        if (!kept.empty()) kept.push_back('\n');
        kept.append(line);
      }
      return true;
    }
    // The paths kept are remembered so that pasted-back lines never duplicate a path the listing
    // already holds.
    if (!path.empty()) present.push_back(path);
    text.append(line);
    text.push_back('\n');
    return true;
  });
  if (!st.ok()) return st;
  for (const std::string& lines : in) {
    // An entry of in may be a whole stored block, so it is split into lines first, and each line
    // is checked on its own.
    for (std::string_view line : split_lines(lines)) {
      std::string path = listing_line_path(line);
      if (path.empty() || std::find(present.begin(), present.end(), path) != present.end()) continue;
      text += line;
      text.push_back('\n');
    }
  }
  // Returns without writing when the text is unchanged.
  return write_file_if_changed(listing, text);
}

}  // namespace

void drop_listing_entries(const fs::path& workdir, const std::vector<std::string>& paths) {
  Listings l = find_listings(workdir);
  // Failures are ignored here; a listing that cannot be read or written stays as it was.
  if (l.path1) (void)edit_listing(*l.path1, paths, {}, nullptr);
  if (l.path2) (void)edit_listing(*l.path2, paths, {}, nullptr);
}

// The leading "/" anchors the pattern at the sync root, and glob characters are escaped:
// "a[1].txt" becomes "/a\[1\].txt".
std::string anchored_pattern(std::string_view path) {
  std::string out = "/";
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

FailingFiles FailingFiles::load(const fs::path& workdir) {
  FailingFiles f;
  auto text = read_file_if_exists(workdir / kFailingFilesName);
  // A missing or unreadable file, or one that is not a JSON array, gives an empty list; changed_
  // stays false, so save then writes nothing.
  if (!text.ok() || !text->has_value()) return f;
  auto doc = parse_json(**text);
  if (!doc.ok() || !doc->is_array()) return f;
  for (const JsonValue& item : doc->as_array()) {
    FailingFile file;
    auto path = item.get_string("path");
    // Entries without a path are skipped; the other fields default to empty.
    if (!path || path->empty()) continue;
    file.path = *path;
    file.reason = item.get_string("reason").value_or("");
    file.stamp = item.get_string("stamp").value_or("");
    file.path1_line = item.get_string("path1_line").value_or("");
    file.path2_line = item.get_string("path2_line").value_or("");
    // since is accepted whether stored as a signed or an unsigned integer; any other type leaves
    // the default.
    if (const JsonValue* since = item.find("since"); since && since->is_integer())
      file.since = since->type() == JsonValue::Type::kInt ? since->as_int() : static_cast<int64_t>(since->as_uint());
    f.files_.push_back(std::move(file));
  }
  return f;
}

void FailingFiles::take_back_due(const ActiveSpace& space, int64_t now) {
  take_back_if(space, [&](const FailingFile& f) {
    // A file is due when its stamp changed, when kFailingRetrySeconds have passed since it was set
    // aside, or when now is before since, which means the clock went back.
    return local_stamp(space, f.path) != f.stamp || now - f.since >= kFailingRetrySeconds || now < f.since;
  });
}

void FailingFiles::take_back_if(const ActiveSpace& space, const std::function<bool(const FailingFile&)>& due) {
  // The lines are gathered before the erase, because remove_if may leave moved-from entries
  // behind.
  std::vector<std::string> lines1, lines2;
  for (const FailingFile& f : files_) {
    if (!due(f)) continue;
    if (!f.path1_line.empty()) lines1.push_back(f.path1_line);
    if (!f.path2_line.empty()) lines2.push_back(f.path2_line);
  }
  const size_t before = files_.size();
  // due is evaluated a second time here, for each file.
  files_.erase(std::remove_if(files_.begin(), files_.end(), due), files_.end());
  // When no file was due, no listing is touched and changed_ keeps its value.
  if (files_.size() == before) return;
  changed_ = true;
  Listings l = find_listings(space.workdir);
  // A listing that cannot be rewritten keeps its lines out: the file then
  // looks new on both sides, which bisync settles by comparing them.
  if (l.path1 && !lines1.empty()) (void)edit_listing(*l.path1, {}, lines1, nullptr);
  if (l.path2 && !lines2.empty()) (void)edit_listing(*l.path2, {}, lines2, nullptr);
}

// A path already on the list only gets its new reason, keeping its stamp and since, so repeated
// failures do not restart its retry time.
void FailingFiles::set_aside(const ActiveSpace& space, const std::vector<FileFailure>& failures, int64_t now) {
  std::vector<std::string> paths;
  for (const FileFailure& f : failures) {
    auto known = std::find_if(files_.begin(), files_.end(), [&](const FailingFile& x) { return x.path == f.path; });
    if (known != files_.end()) {
      known->reason = f.reason;
      continue;
    }
    paths.push_back(f.path);
    FailingFile file;
    file.path = f.path;
    file.reason = f.reason;
    file.stamp = local_stamp(space, f.path);
    file.since = now;
    files_.push_back(std::move(file));
  }
  if (paths.empty()) return;
  changed_ = true;
  Listings l = find_listings(space.workdir);
  std::map<std::string, std::string> taken1, taken2;
  // Only the new paths are cut, and each listing's cut lines are gathered in its own map.
  if (l.path1) (void)edit_listing(*l.path1, paths, {}, &taken1);
  if (l.path2) (void)edit_listing(*l.path2, paths, {}, &taken2);
  // Only the files cut now find a match in the maps. A new file whose path was in neither listing
  // keeps empty lines, so a later take-back pastes nothing for it.
  for (FailingFile& f : files_) {
    if (auto it = taken1.find(f.path); it != taken1.end()) f.path1_line = it->second;
    if (auto it = taken2.find(f.path); it != taken2.end()) f.path2_line = it->second;
  }
}

Status FailingFiles::save(const fs::path& workdir) const {
  // Nothing is written unless load, set_aside or a take-back changed the list.
  if (!changed_) return ok_status();
  const fs::path file = workdir / kFailingFilesName;
  // An empty list removes the file; a file that is already absent is not an error.
  if (files_.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return Error(os_error_text(ec.value())).context("remover " + file.string());
    return ok_status();
  }
  JsonValue doc = JsonValue::array();
  for (const FailingFile& f : files_) {
    doc.push(JsonValue::object({{"path", JsonValue(f.path)},
                                {"reason", JsonValue(f.reason)},
                                {"stamp", JsonValue(f.stamp)},
                                {"since", JsonValue(f.since)},
                                {"path1_line", JsonValue(f.path1_line)},
                                {"path2_line", JsonValue(f.path2_line)}}));
  }
  // The list is written atomically, so a crash leaves either the old list or the new one.
  return write_file_atomic(file, to_json_pretty(doc)).context("gravar " + file.string());
}

std::vector<std::string> FailingFiles::exclude_args() const {
  std::vector<std::string> args;
  for (const FailingFile& f : files_) {
    args.push_back("--exclude");
    args.push_back(anchored_pattern(f.path));
    // A folder set aside ("{path}/") goes with everything in it, and takes
    // its name with it: a file of that name on the other side stays out too.
    if (f.path.ends_with('/') && f.path.size() > 1) {
      args.push_back("--exclude");
      args.push_back(anchored_pattern(f.path) + "**");
      args.push_back("--exclude");
      args.push_back(anchored_pattern(std::string_view(f.path).substr(0, f.path.size() - 1)));
    }
  }
  return args;
}

// Shows up to shown entries joined by " | ", then a count of the rest: with 5 files and shown 2,
// two entries are followed by "mais 3 arquivos". An empty space name drops the prefix.
std::string failing_files_text(std::string_view space_name, const std::vector<FailingFile>& files, size_t shown) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < files.size() && i < shown; ++i)
    parts.push_back((space_name.empty() ? "" : std::string(space_name) + ": ") + files[i].path + ": " +
                    files[i].reason);
  if (files.size() > shown) parts.push_back("mais " + std::to_string(files.size() - shown) + " arquivos");
  return join(parts, " | ");
}

}  // namespace tovara
