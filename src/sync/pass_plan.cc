#include "sync/pass_plan.h"

#include <algorithm>
#include <utility>

#include "sync/bisync_run.h"  // the causes, kFewFiles
#include "sync/failing_files.h"

namespace tovara {
namespace {

PassStep step(PassStepKind kind) {
  PassStep s;
  s.kind = kind;
  return s;
}

PassStep held(HoldKind kind, const char* cause) {
  PassStep s = step(PassStepKind::kHold);
  s.hold_kind = kind;
  s.cause = cause;
  return s;
}

// Whether every deletion a stopped pass detected is one the person saw.
bool covered_by(const std::vector<std::string>& detected, const Hold* hold) {
  if (!hold) return detected.empty();
  return std::includes(hold->plan.begin(), hold->plan.end(), detected.begin(), detected.end());
}

// Files replaced by folders of their names: the old files' deletions are
// confirmed as any other, and then the folders take their places. None
// once they were deleted in this run.
std::optional<PassStep> replacement_step(const PassState& state, const std::vector<FileFailure>& failures,
                                         const PassLookups& ask) {
  std::vector<std::string> replaced;
  for (const FileFailure& f : failures)
    if (auto key = ask.replaced_by_folder(f)) replaced.push_back(*key);
  std::sort(replaced.begin(), replaced.end());
  replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
  if (replaced.empty() || state.replacing) return std::nullopt;
  // A folder replaced by a file ("1:x/") is covered by the deletions of
  // its files the person saw, or by the folder's own.
  auto seen = [&](const std::string& key) {
    const std::vector<std::string>& plan = state.hold->plan;
    if (std::binary_search(plan.begin(), plan.end(), key)) return true;
    if (!key.ends_with('/')) return false;
    auto below = std::lower_bound(plan.begin(), plan.end(), key);
    return below != plan.end() && below->starts_with(key);
  };
  if (state.confirmed && state.hold && std::all_of(replaced.begin(), replaced.end(), seen)) {
    PassStep s = step(PassStepKind::kReplaceFilesByFolders);
    s.keys = std::move(replaced);
    return s;
  }
  PassStep s = step(PassStepKind::kHoldReplacement);
  s.hold.kind = HoldKind::kDeletions;
  s.hold.plan = replaced;
  s.hold.preview.deletes = static_cast<uint32_t>(replaced.size());
  s.hold.preview.cause = kCauseDeletions;
  // A folder from the remote comes here with what rclone could not copy of
  // it; the folders made here go to the remote (counted by the run).
  for (const std::string& key : replaced) {
    if (key[0] == '1') continue;
    for (const FileFailure& f : failures)
      if (f.reason == kFileWhereFolder && f.path.starts_with(key.substr(2) + "/")) ++s.hold.preview.to_local;
  }
  s.keys = std::move(replaced);
  return s;
}

// A pass that found one side's listing empty.
PassStep empty_side_step(const PassState& state, RunSide side, const PassLookups& ask) {
  if (side == RunSide::kLocal) {
    // Both sides empty: nothing to delete or to keep, a new baseline.
    if (auto nothing_there = ask.remote_is_empty(); nothing_there.ok() && *nothing_there)
      return step(PassStepKind::kNewBaseline);
    // The marker lets bisync run; the pass that follows stops at the
    // deletions, which the plan must cover.
    if (state.confirmed && state.hold && state.hold->kind == HoldKind::kLocalEmptied && !state.marker_made)
      return step(PassStepKind::kWriteEmptiedMarker);
    PassStep s = step(PassStepKind::kHoldLocalEmptied);
    s.cause = state.local_made ? kCauseLocalMissing : kCauseLocalEmptied;
    return s;
  }
  // An empty listing of a remote that cannot be read at all is no emptied
  // remote: nothing is asked, and the listings stay for the round that
  // reaches it again.
  if (auto empty_remote = ask.remote_is_empty(); !empty_remote.ok()) {
    PassStep s = step(PassStepKind::kRemoteUnreachable);
    s.error = std::move(empty_remote).error();
    return s;
  }
  // The remote came back empty while the listings hold files: emptied
  // behind the program's back (a confirmed emptying leaves the marker).
  if (state.rebaseline_confirmed() && state.baseline) return step(PassStepKind::kRebaselineRemote);
  return held(HoldKind::kRebaseline, kCauseRemoteEmptied);
}

// A pass stopped by one of bisync's safety aborts, before it changed
// anything.
PassStep safety_abort_step(const PassState& state, const SafetyAbort& abort, std::string_view text,
                           const PassLookups& ask) {
  const std::vector<std::string> detected = detected_deletions(text);
  // A file a listing missed is no deletion: it stays out of the run, on
  // both sides as it is, and the round names it until a listing shows it.
  if (std::vector<std::string> there = ask.deleted_yet_there(detected); !there.empty()) {
    if (state.failing + there.size() > kMaxFailingFiles) {
      PassStep s = step(PassStepKind::kFail);
      s.error =
          Error(std::to_string(there.size()) + " arquivos que a listagem deu por apagados existem: nada foi apagado");
      return s;
    }
    PassStep s = step(PassStepKind::kSetAside);
    for (auto& path : there) s.set_aside.push_back({std::move(path), kListingMissedIt, true});
    return s;
  }
  const uint32_t folders = ask.folder_deletions(detected);
  const uint32_t to_confirm = abort.to_confirm() > folders ? abort.to_confirm() - folders : 0;
  if (to_confirm == 0 && (!abort.all_changed || state.prior_files <= kFewFiles)) {
    // Nothing a person could miss: another computer's conflict copies of a
    // file, paths gone on both sides, empty folders.
    if (abort.all_changed) return step(PassStepKind::kForce);
    if (abort.max_delete_needed > state.max_delete) {
      PassStep s = step(PassStepKind::kRaiseMaxDelete);
      s.max_delete = abort.max_delete_needed;
      return s;
    }
    return step(PassStepKind::kReport);
  }
  // A confirmation lets through what its person saw, and nothing more.
  if (state.confirmed && covered_by(detected, state.hold)) return step(PassStepKind::kForce);
  return held(HoldKind::kDeletions, to_confirm == 0 ? kCauseAllChanged : kCauseDeletions);
}

}  // namespace

PassStep next_pass(const PassState& state, std::string_view text, const PassLookups& ask) {
  // A side whose storage refuses every write: told as it is.
  if (storage_fault(text)) return step(PassStepKind::kReport);

  std::vector<FileFailure> failures = file_failures(text);
  if (auto replacing = replacement_step(state, failures, ask)) return std::move(*replacing);

  // One file that fails fails alone: the others go on without it.
  if (!failures.empty() && state.failing + failures.size() <= kMaxFailingFiles &&
      std::all_of(failures.begin(), failures.end(), [](const FileFailure& f) { return f.of_the_file; })) {
    PassStep s = step(PassStepKind::kSetAside);
    s.set_aside = std::move(failures);
    return s;
  }

  if (auto empty = empty_current_listing(text)) return empty_side_step(state, *empty, ask);

  SafetyAbort abort = read_safety_abort(text);
  if ((!abort.all_changed && !abort.too_many_deletes) || state.force) return step(PassStepKind::kReport);
  return safety_abort_step(state, abort, text, ask);
}

}  // namespace tovara
