// The folder watcher: watches the local folder of every configured space
// (paused ones too) recursively; each change outside the ignored folders
// sets the wake flag and, through note_local_change, records the change's
// top-level entry as edited here. It arms itself again whenever the
// generation of the watched folders changes or the watch ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/folder_watch.h"
#include "sync/engine.h"

namespace tovara {

inline constexpr std::chrono::seconds kWatchWait{2};
inline constexpr std::chrono::seconds kWatchInitRetry{5};
inline constexpr std::chrono::seconds kWatchEmptyPause{3};

// The watcher's waits: for a change before it looks at the generation
// again, before it tries a failed watch again, and before it arms again
// while no space is configured. Tests shorten them.
struct WatchTimings {
  std::chrono::milliseconds wait = kWatchWait;
  std::chrono::milliseconds init_retry = kWatchInitRetry;
  std::chrono::milliseconds empty_pause = kWatchEmptyPause;
};

// Makes a fresh folder watch for each arming (the system's by default).
using FolderWatchFactory = std::function<Result<std::unique_ptr<FolderWatch>>()>;

// The local folder of each space, in list order (duplicates kept).
std::vector<std::filesystem::path> watch_roots(const std::vector<ActiveSpace>& spaces);

// True when the path lies strictly inside a folder named ".secrets",
// ".git", "node_modules", "target", "dist" or ".lumet-inspector" (exact
// letter case), anywhere in the path; "\" counts as a separator like "/".
bool is_ignored_path(const std::filesystem::path& path);

// Handles one change notification: wakes for each path that is not
// ignored, and records it as edited here unless only its attributes changed
// (the modes this program sets, the times rclone sets). Returns whether any
// path counted.
bool handle_changed_paths(Engine& engine, const WatchEvent& change);

// Arms, waits and re-arms until `stop` is asked for.
void watcher_loop(const std::shared_ptr<Engine>& engine, std::stop_token stop,
                  const FolderWatchFactory& make_watch = create_folder_watch, WatchTimings timings = {});

}  // namespace tovara
