#include "sync/preview.h"

#include "rclone/bisync_report.h"
#include "rclone/rclone_output.h"
#include "rclone/rclone_runner.h"
#include "sync/baseline.h"
#include "sync/bisync_run.h"
#include "sync/failing_files.h"
#include "sync/nas_probe.h"
#include "sync/rclone_path.h"

namespace tovara {

std::vector<std::string> preview_args(const ActiveSpace& space, bool first) {
  BisyncTuning tuning;
  tuning.dry_run = true;
  tuning.filters = run_filters(FailingFiles::load(space.workdir));
  // Found out now when no run has yet (a space previewed before its first
  // sync): the dry run compares as the run will.
  tuning.compare = nas_compare_args(nas_properties_of(space), space.encrypted);
  return bisync_args(space, tuning, !first);
}

Hold preview_hold(Engine& engine, const ActiveSpace& space, HoldKind kind) {
  Hold hold;
  hold.kind = kind;
  auto rclone = rclone_path(engine);
  if (!rclone.ok()) {
    hold.preview.error = kPreviewNoRclone;
    return hold;
  }
  // Listings that hold nothing or cannot be read are no baseline: the run
  // re-baselines; a re-baseline's preview ignores them whatever they hold.
  const bool first = kind == HoldKind::kRebaseline || read_baseline(space.workdir).state != BaselineState::kPresent;
  hold.preview.first = first;
  if (first) (void)engine.runner->run(*rclone, {"mkdir", space.remote});

  auto out = engine.runner->run(*rclone, preview_args(space, first));
  if (!out.ok()) {
    hold.preview.error = "dry-run: " + out.error().text();
    return hold;
  }
  // The exit status is not consulted: a failed dry run counts whatever it
  // printed. rclone colours its log even into a pipe; the escapes go first.
  const std::string text = strip_escapes(out->out + out->err);
  PreviewCounts counts = count_preview(text);
  hold.preview.to_remote = counts.to_remote;
  hold.preview.to_local = counts.to_local;
  hold.preview.deletes = counts.deletes;
  hold.plan = detected_deletions(text);
  // A dry run that failed before it counted anything showed nothing: that
  // is no preview of a run that would change nothing, and is never taken
  // for one (a hold with nothing in it runs at once).
  if (!out->status.success() && counts.to_remote == 0 && counts.to_local == 0 && counts.deletes == 0 &&
      hold.plan.empty()) {
    hold.preview.error = "dry-run: " + rclone_failure_text(out->status, last_problems(text, 1));
  }
  return hold;
}

Preview preview_space(Engine& engine, const ActiveSpace& space) {
  return preview_hold(engine, space, HoldKind::kDeletions).preview;
}

Preview preview_space_by_id(Engine& engine, std::string_view id) {
  std::optional<ActiveSpace> space = engine.spaces.find(id);
  if (!space) {
    Preview p;
    p.error = kPreviewNoSpace;
    return p;
  }
  return preview_space(engine, *space);
}

}  // namespace tovara
