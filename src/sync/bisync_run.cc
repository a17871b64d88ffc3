#include "sync/bisync_run.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "acl/read_only_set.h"
#include "control/space_records.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "rclone/rclone_output.h"
#include "rclone/rclone_reason.h"
#include "rclone/rclone_tool.h"
#include "sync/baseline.h"
#include "sync/rebaseline.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

constexpr const char* kForceFlag = "--force";

// A write that failed for want of room: the system's text of ENOSPC.
bool is_no_space(const Error& e) { return e.text().find(std::strerror(ENOSPC)) != std::string::npos; }

// Where a full disk of a run is: the local folder, or the remote side (the
// NAS folder when there is one).
std::string full_side_path(const ActiveSpace& space, RunSide side) {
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
  ProcessSpec cmd = rclone_spec(rclone, std::move(args), StdinMode::kInherit);
  set_progress(engine, space.id, 0, 0);
  auto child = spawn_process(cmd);
  if (!child.ok()) return std::move(child).error().context("spawn rclone bisync");

  // Standard error carries the progress and change lines as they happen;
  // standard output is collected beside it and appended at the end.
  BisyncPass pass;
  uint32_t pct = 0, files = 0;
  auto streamed = child->stream([&](const OutputLine& raw) {
    std::string line = strip_escapes(raw.text);
    if (auto p = progress_percent(line)) pct = *p;
    if (reports_file_change(line)) ++files;
    set_progress(engine, space.id, pct, files);
    pass.text += line;
    pass.text += '\n';
  });
  if (!streamed.ok()) return std::move(streamed).error().context("rclone bisync");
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
// progress cleared, on every way out once they were lifted or set.
class RunScope {
 public:
  RunScope(Engine& engine, const ActiveSpace& space, std::vector<ReadOnlyEntry> entries)
      : engine_(engine), id_(space.id), entries_(std::move(entries)) {
    for (const auto& [key, path] : entries_) engine_.acl->remove_deny(path);
  }
  ~RunScope() { finish(); }
  void finish() {
    if (done_) return;
    done_ = true;
    reapply_read_only(*engine_.acl, engine_.read_only, entries_);
    clear_progress(engine_, id_);
  }

 private:
  Engine& engine_;
  std::string id_;
  std::vector<ReadOnlyEntry> entries_;
  bool done_ = false;
};

// Before a space's first baseline: what would be synchronised must not hold
// a repository or secrets. The listing must succeed: a folder that cannot
// be listed gives nothing to judge, and must not pass as an empty scope.
Status scope_gate(Engine& engine, const std::string& rclone, const ActiveSpace& space) {
  auto out = run_rclone(rclone, {"lsf", space.local.string(), "--filter-from", space.filter_file.string(), "-R",
                                 "--files-only", "--config", engine.gen_conf.string()});
  if (!out.ok()) return std::move(out).error().context("rclone lsf (gate)");
  if (!out->status.success()) {
    std::string tail;
    for (const auto& l : last_lines(strip_escapes(out->err), 2)) {
      if (!tail.empty()) tail += " | ";
      tail += l;
    }
    return Error(out->status.describe() + " — " + tail)
        .context("rclone lsf (gate)")
        .context("GATE[" + space.id + "]: não foi possível listar a pasta local — abortado");
  }
  size_t in_scope = TRY(judge_gate_listing(out->out, space.id));
  log::info(log::kSync, "gate OK; baseline", {{"space", space.id}, {"in_scope", in_scope}});

  (void)run_rclone(rclone, {"mkdir", space.remote, "--config", engine.gen_conf.string()});
  return ok_status();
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
  if (remote_same && local_same) return ok_status();
  delete_entries(space.workdir,
                 [](const fs::path& p) { return utf8_lossy(p.string()).find(".lst") != std::string::npos; });
  TRY(write_marker(remote_marker, space.remote));
  return write_marker(local_marker, local);
}

Result<size_t> judge_gate_listing(std::string_view listing, std::string_view space_id) {
  std::string text = utf8_lossy(listing);
  std::vector<std::string_view> lines = split_lines(text);
  for (std::string_view line : lines) {
    std::string p(line);
    for (char& c : p)
      if (c == '\\') c = '/';
    auto gate_error = [&](const char* what) {
      return Error("GATE[" + std::string(space_id) + "]: " + what + " no escopo (" + std::string(line) +
                   ") — abortado");
    };
    if (p == ".git" || p.starts_with(".git/") || p.find("/.git/") != std::string::npos) return gate_error(".git");
    if (p.starts_with(".secrets/") || p.find("/.secrets/") != std::string::npos) return gate_error(".secrets");
  }
  return lines.size();
}

std::vector<std::string> bisync_args(const Engine& engine, const ActiveSpace& space, bool confirmed, bool baseline) {
  return bisync_args(engine, space, BisyncTuning{confirmed ? kMaxDeleteConfirmed : kMaxDeleteUnconfirmed, false},
                     baseline);
}

std::vector<std::string> bisync_args(const Engine& engine, const ActiveSpace& space, const BisyncTuning& tuning,
                                     bool baseline) {
  std::vector<std::string> args = {"bisync",
                                   space.local.string(),
                                   space.remote,
                                   "--filter-from",
                                   space.filter_file.string(),
                                   "--workdir",
                                   space.workdir.string(),
                                   "--max-delete",
                                   tuning.max_delete,
                                   "--conflict-resolve",
                                   "none",
                                   "--resilient",
                                   "--recover",
                                   "--create-empty-src-dirs",
                                   "--transfers",
                                   "8",
                                   "--checkers",
                                   "16",
                                   "-v",
                                   "--config",
                                   engine.gen_conf.string()};
  if (!baseline) args.insert(args.end(), {"--resync", kResyncModeFlag, kResyncModeNewer});
  if (tuning.force) args.push_back(kForceFlag);
  args.insert(args.end(), {"--stats", "1s", "--stats-one-line"});
  return args;
}

RunFailure run_failure_of(const Error& error) {
  const std::string& m = error.outermost();
  if (m.starts_with(kNoSpacePrefix)) return RunFailure::kNoSpace;
  if (m == kUnreadableListings || m == kAllFilesChanged) return RunFailure::kNeedsConfirmation;
  return RunFailure::kOther;
}

std::string bisync_failure_text(std::string_view space_id, std::string_view status, std::string_view run_text) {
  std::string tail;
  for (const auto& l : last_lines(run_text, kFailureTailLines)) {
    if (!tail.empty()) tail += " | ";
    tail += l;
  }
  return "bisync [" + std::string(space_id) + "] falhou: " + std::string(status) + " — " + tail;
}

Result<RunOutcome> run_space(Engine& engine, const std::string& rclone, const ActiveSpace& space, bool confirmed) {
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
      if (!confirmed) return Error(kUnreadableListings);
      drop_listings(space.workdir);
      break;
    default:
      break;
  }
  const bool baseline = prior.state == BaselineState::kPresent;
  if (!baseline) TRY(scope_gate(engine, rclone, space));

  RunScope scope(engine, space, read_only_entries_of(engine.read_only, space.id));

  std::vector<std::string> kept;
  if (!baseline) kept = TRY(keep_losing_copies(engine, rclone, space));

  BisyncTuning tuning{confirmed ? kMaxDeleteConfirmed : kMaxDeleteUnconfirmed, false};
  BisyncPass pass;
  // Bisync's safety aborts stop a pass before it changes anything; some are
  // no reason to ask the user, and the pass is made again past them.
  for (int attempt = 0;; ++attempt) {
    auto run = run_bisync(engine, rclone, space, bisync_args(engine, space, tuning, baseline));
    if (!run.ok()) return std::move(run).error();
    pass = std::move(*run);
    if (pass.status.success() || attempt >= 3) break;
    SafetyAbort abort = read_safety_abort(pass.text);
    const uint32_t to_confirm = abort.deletions - abort.conflict_renames;
    if (abort.all_changed && !tuning.force) {
      if (confirmed || (to_confirm == 0 && prior.files <= kFewFiles)) {
        tuning.force = true;
        continue;
      }
      scope.finish();
      return Error(kAllFilesChanged);
    }
    // A file another computer renamed into conflict copies is not gone:
    // its copies are here. Those deletions alone pass.
    if (abort.too_many_deletes && !tuning.force && to_confirm == 0 && abort.conflict_renames > 0 &&
        abort.max_delete_needed > static_cast<uint32_t>(std::stoul(tuning.max_delete))) {
      tuning.max_delete = std::to_string(abort.max_delete_needed);
      continue;
    }
    break;
  }
  scope.finish();

  if (!pass.status.success()) {
    if (auto side = no_space_side(pass.text)) return Error(kNoSpacePrefix + full_side_path(space, *side));
    Error failed(bisync_failure_text(space.id, pass.status.describe(), pass.text));
    // rclone's own reason comes first: it is what the window shows.
    if (auto reason = rclone_reason(pass.text, space.workdir)) failed.context(*reason);
    return failed;
  }
  RunOutcome outcome;
  outcome.conflicts = std::move(kept);
  for (auto& line : conflict_lines(pass.text, space.id)) outcome.conflicts.push_back(std::move(line));
  if (outcome.conflicts.size() > kMaxConflictLines) outcome.conflicts.resize(kMaxConflictLines);
  outcome.changes = count_changes(pass.text);
  return outcome;
}

}  // namespace tovara
