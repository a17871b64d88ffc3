#include "sync/bisync_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include "acl/read_only_set.h"
#include "control/space_records.h"
#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "rclone/bisync_report.h"
#include "rclone/rclone_output.h"
#include "rclone/rclone_reason.h"
#include "rclone/rclone_runner.h"
#include "sync/baseline.h"
#include "sync/folder_walk.h"
#include "sync/nas_probe.h"
#include "sync/pass_plan.h"
#include "sync/rebaseline.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

constexpr const char* kForceFlag = "--force";

// A write that failed for want of room: the system's text of ENOSPC.
bool is_no_space(const Error& e) { return e.text().find(std::strerror(ENOSPC)) != std::string::npos; }

// Where a side of a run is, as the person knows it: the local folder, or
// the remote (the NAS folder when there is one).
std::string side_path(const ActiveSpace& space, RunSide side) {
  if (side == RunSide::kLocal) return space.local.string();
  return space.nas_path.empty() ? space.remote : space.nas_path;
}

// One rclone bisync child to its end: its text (standard error line by
// line, standard output appended) and exit status, with live progress.
struct BisyncPass {
  ExitStatus status;
  std::string text;
};

Result<BisyncPass> run_bisync(Engine& engine, const std::string& rclone, const ActiveSpace& space,
                              std::vector<std::string> args) {
  set_progress(engine, space.id, 0, 0);
  // Standard error carries the progress and change lines as they happen;
  // standard output is collected beside it and appended at the end.
  BisyncPass pass;
  uint32_t pct = 0, files = 0;
  auto streamed = engine.runner->stream(rclone, std::move(args), [&](const OutputLine& raw) {
    std::string line = strip_escapes(raw.text);
    if (auto p = progress_percent(line)) pct = *p;
    if (reports_file_change(line)) ++files;
    set_progress(engine, space.id, pct, files);
    pass.text += line;
    pass.text += '\n';
  });
  if (!streamed.ok()) return std::move(streamed).error();
  pass.text += strip_escapes(streamed->out);
  pass.status = streamed->status;
  return pass;
}

// The marker's text, or the empty text when it cannot be read as UTF-8.
std::string read_marker(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return {};
  return text;
}

// Replaced whole: a marker cut short would not match at the next run, which
// would then drop the listings and re-baseline.
Status write_marker(const fs::path& p, const std::string& text) {
  return write_file_atomic(p, text).context("gravar marcador " + p.string());
}

// The extension as the system sees it: the part of the file name after its
// last dot; a name whose only dot is its first character has none.
std::string extension_of(const fs::path& p) {
  std::string name = p.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

template <class Pred>
void delete_entries(const fs::path& dir, Pred pred) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (pred(it->path())) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

// A run's read-only entries are lifted for the run and re-applied, and its
// progress cleared, on every way out once they were lifted or set. Both
// under the read-only set's tool lock, so an edit-lock step never changes
// the same folders' modes at the same time.
class RunScope {
 public:
  RunScope(Engine& engine, const ActiveSpace& space)
      : engine_(engine), id_(space.id), entries_(lift_read_only(engine.read_only, space.id)) {}
  ~RunScope() { finish(); }
  void finish() {
    if (done_) return;
    done_ = true;
    reapply_read_only(engine_.read_only, entries_);
    clear_progress(engine_, id_);
  }

 private:
  Engine& engine_;
  std::string id_;
  std::vector<ReadOnlyEntry> entries_;
  bool done_ = false;
};

// What the gate refuses in a listed path: ".git" or ".secrets", or nothing.
const char* gate_refusal(std::string_view line) {
  std::string p(line);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p == ".git" || p.starts_with(".git/") || p.find("/.git/") != std::string::npos) return ".git";
  if (p.starts_with(".secrets/") || p.find("/.secrets/") != std::string::npos) return ".secrets";
  return nullptr;
}

// The files below the local folder when the gate passes them all whatever
// the filters say: the folder and every folder below it could be listed,
// and no path is one the gate could refuse (a name with a line break, which
// would be two lines in rclone's listing, counts as one it could). Walked
// here, as a listing by rclone costs a process and most of a second; what
// the walk cannot clear is left to rclone's listing with the filters.
std::optional<size_t> files_clear_of_gate(const ActiveSpace& space) {
  size_t files = 0;
  const bool clear = walk_files(space.local, [&](std::string_view relative) {
    ++files;
    return relative.find_first_of("\r\n") == std::string_view::npos && gate_refusal(relative) == nullptr;
  });
  if (!clear) return std::nullopt;
  return files;
}

// Whether the remote's folder must be made before a first baseline (bisync
// refuses a remote folder that does not exist). A NAS folder the run has
// made already is none; other remotes are made by rclone.
bool remote_needs_mkdir(const ActiveSpace& space) {
  if (space.backend_kind != kBackendNas || space.nas_path.empty()) return true;
  std::error_code ec;
  return !fs::is_directory(space.nas_path, ec);
}

// The gate judged on rclone's listing of the files in scope (the filters
// applied).
Status gate_by_listing(Engine& engine, const std::string& rclone, const ActiveSpace& space) {
  auto out = engine.runner->run(
      rclone, {"lsf", space.local.string(), "--filter-from", space.filter_file.string(), "-R", "--files-only"});
  if (!out.ok()) return std::move(out).error().context("rclone lsf (gate)");
  if (!out->status.success()) {
    return Error(rclone_failure_text(out->status, last_lines(strip_escapes(out->err), 2)))
        .context("rclone lsf (gate)")
        .context("GATE[" + space.id + "]: não foi possível listar a pasta local — abortado");
  }
  size_t in_scope = TRY(judge_gate_listing(out->out, space.id));
  log::info(log::kSync, "gate OK; baseline", {{"space", space.id}, {"in_scope", in_scope}});
  return ok_status();
}

// Before a space's first baseline: what would be synchronised must not hold
// a repository or secrets. The listing must succeed: a folder that cannot
// be listed gives nothing to judge, and must not pass as an empty scope.
Status scope_gate(Engine& engine, const std::string& rclone, const ActiveSpace& space) {
  if (auto files = files_clear_of_gate(space)) {
    log::info(log::kSync, "gate OK; baseline", {{"space", space.id}, {"in_scope", *files}});
  } else {
    TRY(gate_by_listing(engine, rclone, space));
  }
  if (remote_needs_mkdir(space)) (void)engine.runner->run(rclone, {"mkdir", space.remote});
  return ok_status();
}

// Passes of bisync one run may make: past explained deletions, the files
// set aside, an emptied side's marker, a confirmed plan.
constexpr int kMaxPasses = 6;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A critical failure renames the listings to "-err" and leaves bisync
// wanting a new baseline (its --recover finds a backup only after two good
// runs): they are the prior listings still, and the next pass starts from
// them, so that one failing file never makes a re-baseline (which brings
// back deletions).
void restore_failed_listings(const fs::path& workdir) {
  constexpr std::string_view kErr = "-err";
  std::error_code ec;
  for (fs::directory_iterator it(workdir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(std::string(".lst") + std::string(kErr))) continue;
    const fs::path to = workdir / name.substr(0, name.size() - kErr.size());
    std::error_code rec;
    if (!fs::exists(to, rec)) fs::rename(it->path(), to, rec);
  }
}

// Whether the remote holds nothing that takes part in the space's runs.
Result<bool> remote_is_empty(const Engine& engine, const std::string& rclone, const ActiveSpace& space,
                             const std::vector<std::string>& filters) {
  std::vector<std::string> args = {"lsf", space.remote, "--filter-from", space.filter_file.string()};
  args.insert(args.end(), filters.begin(), filters.end());
  args.insert(args.end(), {"--max-depth", "1"});
  auto out = engine.runner->run(rclone, std::move(args));
  if (!out.ok()) return std::move(out).error().context("rclone lsf (destino)");
  if (!out->status.success())
    return Error(rclone_failure_text(out->status, last_lines(strip_escapes(out->err), 1)))
        .context("rclone lsf (destino)");
  return trim_white_space(out->out).empty();
}

// Deletions of folders among those a stopped pass detected: their files'
// deletions count on their own, and an empty folder is nothing to lose.
uint32_t folder_deletions(const std::vector<std::string>& detected, const fs::path& workdir) {
  std::set<std::string> folders[2];
  for (int side = 1; side <= 2; ++side)
    for (const ListingEntry& e : listing_entries(workdir, side))
      if (e.folder) folders[side - 1].insert(e.path);
  uint32_t n = 0;
  for (const std::string& key : detected) {
    const int side = key[0] == '1' ? 1 : 2;
    if (folders[side - 1].count(key.substr(2))) ++n;
  }
  return n;
}

// The remote path of a file of the space.
std::string remote_file(const ActiveSpace& space, const std::string& path) {
  if (space.remote.ends_with(':') || space.remote.ends_with('/')) return space.remote + path;
  return space.remote + "/" + path;
}

// rclone's exit status 3 and 4: no such folder, no such file.
bool rclone_found_nothing(const ExitStatus& status) { return status.exited && (status.code == 3 || status.code == 4); }

// The spelling under which a case-insensitive NAS folder holds a path, if
// it holds it: each part as its folder lists it, each folder read once (a
// read per folder, not a look-up per file, over a share).
class NasSpelling {
 public:
  explicit NasSpelling(const fs::path& root) : root_(root) {}
  std::optional<std::string> of(std::string_view relative) {
    std::string held;
    size_t start = 0;
    while (start <= relative.size()) {
      size_t slash = relative.find('/', start);
      size_t end = slash == std::string_view::npos ? relative.size() : slash;
      const std::string want = folded_name(relative.substr(start, end - start));
      const std::vector<std::string>& names = names_in(held);
      auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return folded_name(n) == want; });
      if (it == names.end()) return std::nullopt;
      held += (held.empty() ? "" : "/") + *it;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return held;
  }

 private:
  const std::vector<std::string>& names_in(const std::string& folder) {
    auto [it, fresh] = names_.try_emplace(folder);
    if (fresh) {
      std::error_code ec;
      for (fs::directory_iterator d(root_ / folder, ec), end; !ec && d != end; d.increment(ec))
        it->second.push_back(d->path().filename().string());
    }
    return it->second;
  }
  fs::path root_;
  std::map<std::string, std::vector<std::string>> names_;
};

// The files among a stopped pass's deletions that are there all the same
// on the side they vanished from: a listing missed them (a storage whose
// listing leaves out some files), and deleting their copies on the other
// side would delete what nobody deleted. Each is looked up on its own, the
// local file by its path, the remote one through rclone (its stat, never a
// listing); one whose lookup fails for another reason than its absence
// counts as there, so that only a file known to be gone is deleted.
std::vector<std::string> deleted_yet_there(const Engine& engine, const std::string& rclone, const ActiveSpace& space,
                                           const std::vector<std::string>& detected) {
  std::set<std::string> folders[2];
  for (int side = 1; side <= 2; ++side)
    for (const ListingEntry& e : listing_entries(space.workdir, side))
      if (e.folder) folders[side - 1].insert(e.path);
  // A share that finds names without regard to case answers for a name
  // with the file it holds under another spelling (the new name of a file
  // renamed in case): only its own spelling is the file.
  std::optional<NasSpelling> spelling;
  if (!space.encrypted) {
    if (auto nas = remembered_nas_properties(space.workdir, space.nas_path); nas && nas->case_insensitive)
      spelling.emplace(space.nas_path);
  }
  std::set<std::string> there;
  for (const std::string& key : detected) {
    const int side = key[0] == '1' ? 1 : 2;
    const std::string path = key.substr(2);
    if (folders[side - 1].count(path) || path == kEmptiedMarker) continue;
    // Gone from both listings (deleted on both sides, or left out by a
    // filter that changed): nothing of it is deleted anywhere.
    if (std::binary_search(detected.begin(), detected.end(), std::to_string(3 - side) + ":" + path)) continue;
    if (side == 1) {
      std::error_code ec;
      const fs::file_type type = fs::symlink_status(space.local / path, ec).type();
      // A folder in its place is no file that was missed.
      if (!ec && type != fs::file_type::not_found && type != fs::file_type::directory) there.insert(path);
      continue;
    }
    auto out = engine.runner->run(rclone, {"lsjson", "--stat", "--no-mimetype", remote_file(space, path)});
    const bool gone = out.ok() && (rclone_found_nothing(out->status) ||
                                   (out->status.success() && (trim_white_space(out->out) == "null" ||
                                                              out->out.find("\"IsDir\": true") != std::string::npos)));
    if (!gone && (!spelling || spelling->of(path) == path)) there.insert(path);
  }
  return {there.begin(), there.end()};
}

// A file replaced by a folder of its name, found from a file below the
// folder that failed ("x/dentro.txt: ... mkdir x: not a directory"): the
// deletion of the old file that lets the folder through, as
// detected_deletions names deletions. "1:x" when the folder is here and the
// listing held the file x (replaced on this computer: the remote's file
// goes), "2:x" when this computer's x is a file (the folder came from the
// remote: the file here goes). None for any other clash of kinds (a file
// and a folder both new), which fails alone with its way out.
//
// And the other way, a folder replaced by a file of its name, found from
// the name itself: "1:x/" when this computer's x is a file and the listing
// held files below x (replaced here: the remote's folder goes), "2:x/" when
// this computer's x is a folder and the remote's listing held files below
// x (replaced at the remote: the folder here goes).
std::optional<std::string> replaced_by_folder(const ActiveSpace& space, const FileFailure& f) {
  // Or the name itself, once rclone tried to copy the old file onto the
  // folder ("x/": a file and a folder of one name).
  if (f.reason != kFileWhereFolder && f.reason != kFileAndFolderOfOneName) return std::nullopt;
  const std::vector<ListingEntry> listed[2] = {listing_entries(space.workdir, 1), listing_entries(space.workdir, 2)};
  auto listed_below = [&](int side, const std::string& folder) {
    return std::any_of(listed[side - 1].begin(), listed[side - 1].end(),
                       [&](const ListingEntry& e) { return !e.folder && e.path.starts_with(folder + "/"); });
  };
  for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
    const std::string name = f.path.substr(0, slash);
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(space.local / name, ec).type();
    if (ec) return std::nullopt;
    if (type == fs::file_type::regular) {
      if (f.reason == kFileAndFolderOfOneName && listed_below(1, name)) return "1:" + name + "/";
      return "2:" + name;
    }
    if (type != fs::file_type::directory) return std::nullopt;
    std::optional<bool> was_folder;
    for (const ListingEntry& e : listed[0])
      if (e.path == name) {
        was_folder = e.folder;
        break;
      }
    if (was_folder && !*was_folder) return "1:" + name;
    if (f.reason == kFileAndFolderOfOneName && slash + 1 == f.path.size() && listed_below(2, name))
      return "2:" + name + "/";
    if (was_folder) return std::nullopt;
  }
  return std::nullopt;
}

// The size a side's listing (1: the local folder, 2: the remote) recorded
// for a file, if it holds it.
std::optional<uintmax_t> listed_size(const fs::path& workdir, int side, const std::string& path) {
  for (const ListingEntry& e : listing_entries(workdir, side))
    if (e.path == path) return e.size;
  return std::nullopt;
}

// The sizes a side's listing recorded for the files below a folder, read
// in one pass.
std::map<std::string, uintmax_t> listed_sizes_within(const fs::path& workdir, int side, const std::string& folder) {
  std::map<std::string, uintmax_t> sizes;
  for (const ListingEntry& e : listing_entries(workdir, side))
    if (!e.folder && e.size && e.path.starts_with(folder + "/")) sizes.emplace(e.path, *e.size);
  return sizes;
}

// Deletes one file at the remote; one gone already is what was wanted.
Status delete_remote_file(const Engine& engine, const std::string& rclone, const ActiveSpace& space,
                          const std::string& path) {
  auto out = engine.runner->run(rclone, {"deletefile", remote_file(space, path)});
  if (!out.ok()) return std::move(out).error().context("rclone deletefile");
  if (!out->status.success() && !rclone_found_nothing(out->status))
    return Error(rclone_failure_text(out->status)).context("rclone deletefile " + path);
  return ok_status();
}

// The entries both listings hold of a folder and of all below it.
std::vector<std::string> listed_within(const fs::path& workdir, const std::string& folder) {
  std::set<std::string> out;
  for (int side = 1; side <= 2; ++side)
    for (const ListingEntry& e : listing_entries(workdir, side))
      if (e.path == folder || e.path.starts_with(folder + "/")) out.insert(e.path);
  return {out.begin(), out.end()};
}

// Removes the old folder that a file of its name replaced ("1:x/": the
// remote's, "2:x/": this computer's): each of its files as the last run
// listed it, then the folders left empty. A file changed or added there
// since is no old file and stays, and with it the folder: the name then
// fails alone with its way out.
Status replace_folder_by_file(const Engine& engine, const std::string& rclone, const ActiveSpace& space,
                              const std::string& key) {
  const int side = key[0] == '1' ? 2 : 1;  // the side whose folder goes
  const std::string folder = key.substr(2, key.size() - 3);
  if (side == 2) {
    auto out = engine.runner->run(
        rclone, {"lsjson", "-R", "--files-only", "--no-mimetype", "--no-modtime", remote_file(space, folder)});
    if (!out.ok()) return std::move(out).error().context("rclone lsjson " + folder);
    if (!out->status.success())
      return Error(rclone_failure_text(out->status, last_lines(strip_escapes(out->err), 1)))
          .context("rclone lsjson " + folder);
    auto listed = parse_json(out->out);
    if (!listed.ok() || !listed->is_array()) return Error("listagem ilegível").context("rclone lsjson " + folder);
    const std::map<std::string, uintmax_t> sizes = listed_sizes_within(space.workdir, 2, folder);
    for (const JsonValue& item : listed->as_array()) {
      const std::string path = folder + "/" + item.get_string("Path").value_or("");
      const JsonValue* size = item.find("Size");
      auto was = sizes.find(path);
      if (!size || was == sizes.end() || *size != JsonValue(was->second)) continue;
      TRY(delete_remote_file(engine, rclone, space, path));
    }
    (void)engine.runner->run(rclone, {"rmdirs", remote_file(space, folder)});
    return ok_status();
  }
  const std::map<std::string, uintmax_t> sizes = listed_sizes_within(space.workdir, 1, folder);
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::recursive_directory_iterator it(space.local / folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_symlink(kind_ec)) continue;
    if (it->is_directory(kind_ec)) {
      folders.push_back(it->path());
      continue;
    }
    const std::string path = it->path().lexically_relative(space.local).string();
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(it->path(), size_ec);
    if (auto was = sizes.find(path); !size_ec && was != sizes.end() && was->second == size)
      fs::remove(it->path(), size_ec);
  }
  // Deepest first; one that still holds something stays.
  std::sort(folders.rbegin(), folders.rend());
  for (const fs::path& f : folders) fs::remove(f, ec);
  fs::remove(space.local / folder, ec);
  return ok_status();
}

// Deletes the old files that folders of their names replaced (as
// replaced_by_folder names them), and drops their entries from the
// listings, so that the next pass copies each folder as a new one.
Status replace_files_by_folders(const Engine& engine, const std::string& rclone, const ActiveSpace& space,
                                const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  for (const std::string& key : keys) {
    if (key.ends_with('/')) {
      TRY(replace_folder_by_file(engine, rclone, space, key));
      for (std::string& path : listed_within(space.workdir, key.substr(2, key.size() - 3))) names.push_back(path);
      continue;
    }
    const std::string name = key.substr(2);
    if (key[0] == '1') {
      // A copy changed at the remote since the last run (by another
      // computer) is no old file: it is kept under a conflict copy's name,
      // which the next pass brings here.
      auto stat =
          engine.runner->run(rclone, {"lsjson", "--stat", "--no-mimetype", "--no-modtime", remote_file(space, name)});
      const auto listed = listed_size(space.workdir, 2, name);
      if (stat.ok() && stat->status.success() &&
          (!listed || stat->out.find("\"Size\": " + std::to_string(*listed) + ",") == std::string::npos)) {
        std::string kept;
        for (int n = 1; kept.empty(); ++n) {
          if (n > 50) return Error("sem nome livre para a cópia de " + name);
          auto other = engine.runner->run(rclone, {"lsjson", "--stat", "--no-mimetype", "--no-modtime",
                                                   remote_file(space, name + ".conflict" + std::to_string(n))});
          if (other.ok() && rclone_found_nothing(other->status)) kept = name + ".conflict" + std::to_string(n);
          else if (!other.ok() || !other->status.success())
            return Error("não foi possível ver o destino").context("rclone lsjson " + name);
        }
        auto moved = engine.runner->run(rclone, {"moveto", remote_file(space, name), remote_file(space, kept)});
        if (!moved.ok()) return std::move(moved).error().context("rclone moveto");
        if (!moved->status.success()) return Error(rclone_failure_text(moved->status)).context("rclone moveto " + name);
        names.push_back(name);
        continue;
      }
      TRY(delete_remote_file(engine, rclone, space, name));
    } else {
      const fs::path file = space.local / name;
      std::error_code ec;
      if (fs::symlink_status(file, ec).type() == fs::file_type::regular) {
        // A copy changed here since the last run is no old file: it is
        // kept under a conflict copy's name, and travels as a new file.
        const uintmax_t size = fs::file_size(file, ec);
        if (auto listed = listed_size(space.workdir, 1, name); !ec && (!listed || *listed != size)) {
          fs::path kept;
          for (int n = 1;; ++n) {
            kept = file;
            kept += ".conflict" + std::to_string(n);
            if (!fs::exists(kept, ec)) break;
          }
          fs::rename(file, kept, ec);
          if (ec) return Error(os_error_text(ec.value())).context("renomear " + file.string());
        } else {
          fs::remove(file, ec);
          if (ec) return Error(os_error_text(ec.value())).context("apagar " + file.string());
        }
      }
    }
    names.push_back(name);
  }
  drop_listing_entries(space.workdir, names);
  return ok_status();
}

// The hold of a local folder emptied of every file: bisync cannot preview
// a run from an empty side, so the preview is the listing it left — every
// entry deleted here, its files counted.
Hold local_emptied_hold(const fs::path& workdir) {
  Hold hold;
  hold.kind = HoldKind::kLocalEmptied;
  hold.preview.cause = kCauseLocalEmptied;
  for (const ListingEntry& e : listing_entries(workdir, 1)) {
    hold.plan.push_back("1:" + e.path);
    if (!e.folder && e.path != kEmptiedMarker) ++hold.preview.deletes;
  }
  std::sort(hold.plan.begin(), hold.plan.end());
  return hold;
}

// A file renamed here only in case ("Foto.jpg" to "foto.jpg") is renamed
// so at the NAS too, before the run: a share that finds names without
// regard to case cannot hold both, and rclone would copy the new name over
// the old file there and then delete the old name, that is the file. The
// run then finds the same rename on both sides, with nothing to copy or
// delete. The rename goes through a probe folder of its own (the runs leave
// such folders out), as a share takes a rename to a name it finds the same
// as a rename to itself. The old names renamed at the NAS are returned.
std::set<std::string> follow_case_renames(const ActiveSpace& space, const std::vector<std::string>& local,
                                          const std::vector<ListingEntry>& path1,
                                          const std::vector<ListingEntry>& path2) {
  std::map<std::string, std::vector<std::string>> before;  // the last run's local files, by folded name
  for (const ListingEntry& e : path1)
    if (!e.folder) before[folded_name(e.path)].push_back(e.path);
  std::set<std::string> at_nas;
  for (const ListingEntry& e : path2)
    if (!e.folder) at_nas.insert(e.path);
  std::map<std::string, std::vector<std::string>> here;
  for (const std::string& path : local)
    if (!path.ends_with('/')) here[folded_name(path)].push_back(path);

  std::set<std::string> renamed;
  std::optional<fs::path> through;
  NasSpelling spelling(space.nas_path);
  for (const auto& [folded, names] : here) {
    auto was = before.find(folded);
    if (names.size() != 1 || was == before.end() || was->second.size() != 1) continue;
    const std::string& now = names.front();
    const std::string& old = was->second.front();
    // Only the file's own name changed, and the NAS holds it as it was.
    if (now == old || !at_nas.count(old) || fs::path(now).parent_path() != fs::path(old).parent_path()) continue;
    if (spelling.of(now) != old) continue;
    const fs::path from = fs::path(space.nas_path) / old;
    std::error_code ec_here, ec_there;
    if (fs::file_size(space.local / now, ec_here) != fs::file_size(from, ec_there) || ec_here || ec_there) continue;
    if (!through) {
      std::random_device random;
      fs::path dir = fs::path(space.nas_path) / (std::string(kProbePrefix) + std::to_string(random()));
      if (::mkdir(dir.c_str(), 0700) != 0) break;
      through = std::move(dir);
    }
    const fs::path middle = *through / "arquivo";
    if (::rename(from.c_str(), middle.c_str()) != 0) continue;
    if (::rename(middle.c_str(), (fs::path(space.nas_path) / now).c_str()) != 0) {
      (void)::rename(middle.c_str(), from.c_str());
      continue;
    }
    log::info(log::kSync, "renomeado no NAS", {{"space", space.id}, {"from", old}, {"to", now}});
    renamed.insert(old);
  }
  if (through) ::rmdir(through->c_str());
  return renamed;
}

// Names the NAS folder cannot hold fail alone before rclone meets them:
// rclone would fail the whole run on one (through its temporary name, and
// in a first sync for good), and two names that differ only in case would
// land on one file there, the other lost. Each such file of the local
// folder that takes part in the space's runs is set aside, named with its
// reason; one whose name became storable goes back at once.
void set_aside_unstorable(const Engine& engine, const std::string& rclone, const ActiveSpace& space,
                          const NasProperties& nas, FailingFiles& failing, int64_t now) {
  if (!nas.case_insensitive && nas.refused_chars.empty() && !nas.refuses_final_dot && !nas.refuses_final_blank) return;
  // Files, and folders with a final "/" (an empty one is made at the NAS
  // too), as rclone lsf names them.
  std::vector<std::string> local;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(space.local, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string relative = it->path().lexically_relative(space.local).string();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) relative += '/';
    local.push_back(std::move(relative));
  }
  // What the NAS holds already, as the last run left it, and what another
  // computer put there since under a name that one of this folder's new
  // files differs from only in case: the new file would overwrite it.
  const std::vector<ListingEntry> path2 = listing_entries(space.workdir, 2);
  const std::vector<ListingEntry> path1 =
      nas.case_insensitive ? listing_entries(space.workdir, 1) : std::vector<ListingEntry>{};
  const std::set<std::string> renamed =
      nas.case_insensitive ? follow_case_renames(space, local, path1, path2) : std::set<std::string>{};
  std::vector<std::string> there;
  for (const ListingEntry& e : path2)
    if (!e.folder && !renamed.count(e.path)) there.push_back(e.path);
  if (nas.case_insensitive) {
    std::set<std::string> known(there.begin(), there.end());
    for (const ListingEntry& e : path1) known.insert(e.path);
    NasSpelling spelling(space.nas_path);
    for (const std::string& path : local) {
      if (path.ends_with('/') || known.count(path)) continue;
      if (auto held = spelling.of(path); held && *held != path) there.push_back(*held);
    }
  }
  std::vector<FileFailure> unstorable = unstorable_names(local, nas, there);
  if (!unstorable.empty()) {
    // Only what the space's filters let through takes part in its runs (a
    // listing by rclone, paid for only when a name is in question).
    auto listed =
        engine.runner->run(rclone, {"lsf", space.local.string(), "--filter-from", space.filter_file.string(), "-R"});
    if (listed.ok() && listed->status.success()) {
      std::vector<std::string> in_scope;
      for (std::string_view line : split_lines(listed->out)) in_scope.emplace_back(line);
      unstorable = unstorable_names(in_scope, nas, there);
    }
  }
  failing.take_back_if(space, [&](const FailingFile& f) {
    return is_name_reason(f.reason) &&
           std::none_of(unstorable.begin(), unstorable.end(), [&](const FileFailure& u) { return u.path == f.path; });
  });
  if (!unstorable.empty()) failing.set_aside(space, unstorable, now);
}

RunOutcome waiting(HoldKind kind, std::string cause, std::optional<Hold> known = std::nullopt) {
  RunOutcome out;
  out.needs = NeedsConfirmation{kind, std::move(cause), std::move(known)};
  return out;
}

}  // namespace

bool has_listings(const fs::path& workdir) {
  std::error_code ec;
  fs::directory_iterator it(workdir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (extension_of(it->path()) == "lst") return true;
  }
  return false;
}

Status check_markers(const ActiveSpace& space) {
  const fs::path remote_marker = space.workdir / kRemoteMarker;
  const fs::path local_marker = space.workdir / kLocalMarker;
  const std::string local = space.local.string();
  // White space around the remote marker is not part of it; a remote that
  // itself ends in a blank compares the same way, so it is not taken for a
  // new remote at every run.
  const bool remote_same = trim_white_space(read_marker(remote_marker)) == trim_white_space(space.remote);
  // The listings are named for both paths: a new local folder needs a new
  // baseline just as a new remote does. This marker is compared exactly.
  const bool local_same = read_marker(local_marker) == local;
  if (!space.name.empty()) (void)write_file_if_changed(space.workdir / kNameMarker, space.name);
  if (remote_same && local_same) return ok_status();
  delete_entries(space.workdir,
                 [](const fs::path& p) { return utf8_lossy(p.string()).find(".lst") != std::string::npos; });
  TRY(write_marker(remote_marker, space.remote));
  return write_marker(local_marker, local);
}

std::optional<std::string> kept_space_name(const Engine& engine, std::string_view space_id) {
  auto kept = read_file_if_exists(space_workdir(engine, space_id) / kNameMarker);
  if (!kept.ok() || !kept->has_value() || (*kept)->empty() || !is_valid_utf8(**kept)) return std::nullopt;
  return **kept;
}

Result<size_t> judge_gate_listing(std::string_view listing, std::string_view space_id) {
  std::string text = utf8_lossy(listing);
  std::vector<std::string_view> lines = split_lines(text);
  for (std::string_view line : lines) {
    if (const char* what = gate_refusal(line))
      return Error("GATE[" + std::string(space_id) + "]: " + what + " no escopo (" + std::string(line) +
                   ") — abortado");
  }
  return lines.size();
}

std::vector<std::string> run_filters(const FailingFiles& failing) {
  std::vector<std::string> args = {"--filter", std::string("+ /") + kEmptiedMarker, "--filter",
                                   std::string("- /") + kProbePrefix + "*/**"};
  for (auto& a : failing.exclude_args()) args.push_back(std::move(a));
  return args;
}

std::vector<std::string> bisync_args(const ActiveSpace& space, const BisyncTuning& tuning, bool baseline) {
  std::vector<std::string> args = {"bisync", space.local.string(), space.remote, "--filter-from",
                                   space.filter_file.string()};
  args.insert(args.end(), tuning.filters.begin(), tuning.filters.end());
  args.insert(args.end(), {"--workdir", space.workdir.string()});
  if (!tuning.dry_run) args.insert(args.end(), {"--max-delete", std::to_string(tuning.max_delete)});
  args.insert(args.end(), {"--conflict-resolve", "none"});
  if (!tuning.dry_run) args.insert(args.end(), {"--resilient", "--recover"});
  args.push_back("--create-empty-src-dirs");
  args.insert(args.end(), tuning.compare.begin(), tuning.compare.end());
  if (tuning.dry_run) {
    // A dry run stopped by bisync's safety checks shows nothing of what the
    // run would do; past them it shows all of it, which is what is confirmed.
    args.insert(args.end(), {"--dry-run", kForceFlag});
  } else {
    args.insert(args.end(), {"--transfers", "8", "--checkers", "16"});
  }
  args.insert(args.end(), {"-v", kJsonLogFlag});
  if (!baseline) args.insert(args.end(), {"--resync", kResyncModeFlag, kResyncModeNewer});
  if (tuning.force && !tuning.dry_run) args.push_back(kForceFlag);
  if (!tuning.dry_run) args.insert(args.end(), {"--stats", "1s", "--stats-one-line"});
  return args;
}

std::string bisync_failure_text(std::string_view space_id, const ExitStatus& status, std::string_view run_text) {
  return "bisync [" + std::string(space_id) +
         "] falhou: " + rclone_failure_text(status, last_problems(run_text, kFailureTailLines));
}

Result<RunOutcome> run_space(Engine& engine, const std::string& rclone, const ActiveSpace& space, bool confirmed,
                             const std::optional<Hold>& hold) {
  std::error_code ec;
  fs::create_directories(space.workdir, ec);
  // Without its markers the next run would drop the listings again: the run
  // stops here, and says why.
  if (Status st = check_markers(space); !st.ok()) {
    if (is_no_space(st.error())) return Error(kNoSpacePrefix + space.workdir.string());
    return std::move(st).error();
  }
  if (space.backend_kind == kBackendNas && !space.nas_path.empty()) fs::create_directories(space.nas_path, ec);
  // Lock files left by a run that did not end: every run holds the data
  // folder's round lock, in this process and in any other, so a lock file
  // found here belongs to a run that is gone.
  delete_entries(space.workdir, [](const fs::path& p) { return extension_of(p) == "lck"; });

  Baseline prior = read_baseline(space.workdir);
  switch (prior.state) {
    case BaselineState::kEmpty:
      // Made while the folder was empty: rclone refuses to run from it, and
      // a re-baseline can delete nothing.
      drop_listings(space.workdir);
      break;
    case BaselineState::kUnreadable:
      if (!confirmed) return waiting(HoldKind::kRebaseline, kCauseUnreadableListings);
      drop_listings(space.workdir);
      break;
    default:
      break;
  }
  bool baseline = prior.state == BaselineState::kPresent;

  // The files that failed on their own stay out until they are due again;
  // the record follows every way out.
  const int64_t now = now_seconds();
  FailingFiles failing = FailingFiles::load(space.workdir);
  failing.take_back_due(space, now);
  // What the NAS folder keeps, found out at its first use.
  const std::optional<NasProperties> nas = nas_properties_of(space);
  if (nas && !space.encrypted) set_aside_unstorable(engine, rclone, space, *nas, failing, now);
  struct SaveFailing {
    const FailingFiles& failing;
    const fs::path& workdir;
    ~SaveFailing() {
      if (Status st = failing.save(workdir); !st.ok())
        log::warn(log::kSync, "arquivos com falha não gravados", {{"error", st.error()}});
    }
  } save_failing{failing, space.workdir};

  if (!baseline) TRY(scope_gate(engine, rclone, space));

  RunScope scope(engine, space);

  std::vector<std::string> kept;
  if (!baseline) kept = TRY(keep_losing_copies(engine, rclone, space));

  BisyncTuning tuning;
  tuning.filters = run_filters(failing);
  tuning.compare = nas_compare_args(nas, space.encrypted);
  BisyncPass pass;
  PassState state;
  state.confirmed = confirmed;
  state.hold = hold ? &*hold : nullptr;
  state.prior_files = prior.files;
  state.local_made = space.local_made;
  const PassLookups ask{
      [&](const FileFailure& f) { return replaced_by_folder(space, f); },
      [&] { return remote_is_empty(engine, rclone, space, tuning.filters); },
      [&](const std::vector<std::string>& detected) { return deleted_yet_there(engine, rclone, space, detected); },
      [&](const std::vector<std::string>& detected) { return folder_deletions(detected, space.workdir); },
  };
  for (int attempt = 1;; ++attempt) {
    auto run = run_bisync(engine, rclone, space, bisync_args(space, tuning, baseline));
    if (!run.ok()) return std::move(run).error();
    pass = std::move(*run);
    if (pass.status.success() || attempt >= kMaxPasses) break;
    restore_failed_listings(space.workdir);

    state.baseline = baseline;
    state.force = tuning.force;
    state.max_delete = tuning.max_delete;
    state.failing = failing.size();
    PassStep next = next_pass(state, pass.text, ask);
    if (next.kind == PassStepKind::kReport) break;
    switch (next.kind) {
      case PassStepKind::kSetAside:
        failing.set_aside(space, next.set_aside, now);
        tuning.filters = run_filters(failing);
        continue;
      case PassStepKind::kReplaceFilesByFolders:
        TRY(replace_files_by_folders(engine, rclone, space, next.keys));
        state.replacing = true;
        continue;
      case PassStepKind::kNewBaseline:
        drop_listings(space.workdir);
        baseline = false;
        continue;
      case PassStepKind::kWriteEmptiedMarker:
        TRY_CTX(write_file_atomic(space.local / kEmptiedMarker, kEmptiedMarkerText), "gravar marcador do espaço vazio");
        state.marker_made = true;
        continue;
      case PassStepKind::kRebaselineRemote:
        drop_listings(space.workdir);
        baseline = false;
        kept = TRY(keep_losing_copies(engine, rclone, space));
        continue;
      case PassStepKind::kForce:
        tuning.force = true;
        continue;
      case PassStepKind::kRaiseMaxDelete:
        tuning.max_delete = next.max_delete;
        continue;
      default:
        break;
    }
    // The run ends here, held or failed.
    scope.finish();
    switch (next.kind) {
      case PassStepKind::kHoldReplacement:
        for (const std::string& key : next.keys)
          if (key[0] == '1')
            (void)walk_files(space.local / key.substr(2), [&](std::string_view) {
              ++next.hold.preview.to_remote;
              return true;
            });
        return waiting(HoldKind::kDeletions, kCauseDeletions, std::move(next.hold));
      case PassStepKind::kHoldLocalEmptied: {
        Hold emptied = local_emptied_hold(space.workdir);
        emptied.preview.cause = next.cause;
        return waiting(HoldKind::kLocalEmptied, next.cause, std::move(emptied));
      }
      case PassStepKind::kRemoteUnreachable:
        return std::move(*next.error).context(kUnreachablePrefix + side_path(space, RunSide::kRemote));
      case PassStepKind::kHold:
        return waiting(next.hold_kind, next.cause);
      default:
        return std::move(*next.error);
    }
  }
  scope.finish();

  if (!pass.status.success()) {
    if (auto fault = storage_fault(pass.text)) {
      const char* prefix = fault->fault == StorageFault::kNoSpace    ? kNoSpacePrefix
                           : fault->fault == StorageFault::kReadOnly ? kReadOnlyPrefix
                                                                     : kNotWritablePrefix;
      return Error(prefix + side_path(space, fault->side));
    }
    Error failed(bisync_failure_text(space.id, pass.status, pass.text));
    // rclone's own reason comes first: it is what the window shows.
    if (auto reason = rclone_reason(pass.text, space.workdir)) failed.context(*reason);
    return failed;
  }
  RunOutcome outcome;
  outcome.conflicts = std::move(kept);
  for (auto& line : conflict_lines(pass.text, space.id)) outcome.conflicts.push_back(std::move(line));
  if (outcome.conflicts.size() > kMaxConflictLines) outcome.conflicts.resize(kMaxConflictLines);
  outcome.changes = count_changes(pass.text);
  outcome.failing = failing.files();
  return outcome;
}

}  // namespace tovara
