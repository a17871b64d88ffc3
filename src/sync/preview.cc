#include "sync/preview.h"

#include "rclone/rclone_output.h"
#include "rclone/rclone_tool.h"
#include "sync/baseline.h"
#include "sync/bisync_run.h"
#include "sync/rclone_path.h"

namespace tovara {

// The dry run walks folders as the run does: without the run's
// --create-empty-src-dirs, rclone reports every folder of the space as
// deleted on both sides, and one deleted file previews as many deletions.
inline constexpr const char* kCreateEmptySrcDirs = "--create-empty-src-dirs";
// A dry run stopped by bisync's safety checks (too many deletions, every
// file changed) shows nothing of what the run would do; past them it shows
// all of it, which is what the user confirms.
inline constexpr const char* kForce = "--force";

std::vector<std::string> preview_args(const Engine& engine, const ActiveSpace& space, bool first) {
  std::vector<std::string> args = {"bisync",
                                   space.local.string(),
                                   space.remote,
                                   "--filter-from",
                                   space.filter_file.string(),
                                   "--workdir",
                                   space.workdir.string(),
                                   "--conflict-resolve",
                                   "none",
                                   kCreateEmptySrcDirs,
                                   "--dry-run",
                                   kForce,
                                   "-v",
                                   "--config",
                                   engine.gen_conf.string()};
  if (first) args.insert(args.end(), {"--resync", kResyncModeFlag, kResyncModeNewer});
  return args;
}

Preview preview_space(Engine& engine, const ActiveSpace& space) {
  Preview preview;
  auto rclone = rclone_path(engine);
  if (!rclone.ok()) {
    preview.error = kPreviewNoRclone;
    return preview;
  }
  // Listings that hold nothing or cannot be read are no baseline: the run
  // re-baselines.
  const bool first = read_baseline(space.workdir).state != BaselineState::kPresent;
  preview.first = first;
  if (first) (void)run_rclone(*rclone, {"mkdir", space.remote, "--config", engine.gen_conf.string()});

  auto out = run_rclone(*rclone, preview_args(engine, space, first));
  if (!out.ok()) {
    preview.error = "dry-run: " + out.error().text();
    return preview;
  }
  // The exit status is not consulted: a failed dry run counts whatever it
  // printed. rclone colours its log even into a pipe; the escapes go first.
  PreviewCounts counts = count_preview(strip_escapes(out->out + out->err));
  preview.to_remote = counts.to_remote;
  preview.to_local = counts.to_local;
  preview.deletes = counts.deletes;
  return preview;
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
