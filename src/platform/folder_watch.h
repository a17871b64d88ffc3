// Recursive folder watching. The engine's watcher thread arms one FolderWatch
// on the local folders of every configured space and waits on it; each wait
// hands back one notification (the absolute paths that changed), an error of
// the facility, a time-out, or the end of the watch.
//
// The Linux implementation sits on inotify: every folder below a root gets a
// watch of its own, folders created or moved in later are watched as they
// appear, and an overflow of the kernel's event queue is reported as a change
// of every root (the changed paths are lost, so the whole tree counts as
// changed and the watches are re-checked).
//
// Each path says whether all that changed in it were its attributes (mode,
// times, extended attributes): the program changes those itself when it
// makes a folder read-only and writable again, and rclone sets the times of
// what it wrote, neither of which is a person editing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tovara {

// One item taken from a watch.
struct WatchEvent {
  enum class Kind {
    kChange,   // something changed; `paths` names what (absolute, deduplicated)
    kError,    // the facility reported a problem; `error` says which
    kTimeout,  // nothing arrived before the deadline
    kClosed,   // the watch has ended and will report nothing more
  };
  Kind kind = Kind::kTimeout;
  std::vector<std::filesystem::path> paths;
  // For each of `paths`: whether only its attributes changed (false for
  // the roots of an overflow).
  std::vector<bool> attributes_only;
  std::string error;
  // Set when the kernel's queue overflowed: `paths` then holds the roots.
  bool overflow = false;
};

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;

  // Watches `root` and every folder below it, now and as they appear.
  // Folders that cannot be watched below the root (gone meanwhile, no
  // access) are skipped; a root that cannot be watched, or running out of
  // the system's watch allowance, is an error (the watches made so far stay).
  virtual Status watch_recursive(const std::filesystem::path& root) = 0;

  // Waits at most `timeout` for the next item.
  virtual WatchEvent wait(std::chrono::milliseconds timeout) = 0;

  // Makes the wait under way, or else the next one, return at once (with
  // what is queued, or as a time-out). Safe from any thread while the
  // watch lives.
  virtual void wake() = 0;

  // Number of folders watched at the moment.
  virtual size_t watched_folders() const = 0;
};

// Creates a watch with no folders yet.
Result<std::unique_ptr<FolderWatch>> create_folder_watch();

}  // namespace tovara
