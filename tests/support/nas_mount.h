// A NAS share as people reach theirs, for a test's length: a folder mounted
// through FUSE by tovara-test-nasfs (tests/nasfs) over a backing folder,
// with the properties a share over SMB or a router's USB disk has and this
// machine's own file systems lack (its kernel has no vfat, no casefold).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace tovara::test {

// What the share does; each one is a switch of tovara-test-nasfs.
struct NasShareKind {
  bool case_insensitive = false;  // names found without regard to case, kept as made
  bool refuses_names = false;     // : * ? " < > | and a final dot or blank refused
  int refuse_errno = 0;           // with this error (EPERM when 0)
  bool mtime_2s = false;          // file times kept to 2 s
  bool own_mtimes = false;        // a time set on a file ignored
  bool refuses_times = false;     // a time set on a file refused (EPERM)
};

// Why a share cannot be mounted here (the tests that need one skip with
// it), or nothing when it can: the helper was not built (no libfuse3),
// there is no /dev/fuse, or an ordinary user may not mount through
// fusermount3 here. Found once, with a mount of its own.
std::optional<std::string> nas_share_unavailable();

// The share mounted at `at` over `backing` (both folders that exist) until
// it goes away: unmounted, and its helper ended. Throws std::runtime_error
// when it does not come up within seconds (saying what the helper printed).
class NasShare {
 public:
  NasShare(const std::filesystem::path& backing, const std::filesystem::path& at, const NasShareKind& kind);
  ~NasShare();
  NasShare(const NasShare&) = delete;
  NasShare& operator=(const NasShare&) = delete;

  const std::filesystem::path& path() const { return at_; }
  const std::filesystem::path& backing() const { return backing_; }

 private:
  std::filesystem::path backing_, at_;
  ChildProcess helper_;
};

}  // namespace tovara::test
