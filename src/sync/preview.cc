#include "sync/preview.h"

#include "sync/bisync_run.h"
#include "sync/rclone_locate.h"
#include "sync/rclone_output.h"
#include "sync/rclone_tool.h"

namespace tovara {

std::vector<std::string> preview_args(const Engine& engine, const ActiveSpace& space, bool first) {
  std::vector<std::string> args = {"bisync",      space.local.string(),
                                   space.remote,  "--filter-from",
                                   space.filter_file.string(), "--workdir",
                                   space.workdir.string(),     "--conflict-resolve",
                                   "none",        "--dry-run",
                                   "-v",          "--config",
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
  const bool first = !has_listings(space.workdir);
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
  std::optional<ActiveSpace> space;
  {
    std::lock_guard lock(engine.spaces_mu);
    for (const auto& s : engine.spaces)
      if (s.id == id) {
        space = s;
        break;
      }
  }
  if (!space) {
    Preview p;
    p.error = kPreviewNoSpace;
    return p;
  }
  return preview_space(engine, *space);
}

}  // namespace tovara
