// The files of a space that fail on their own: a name too long for the
// encrypted remote, a file this user cannot read, one that grew while it
// was copied, a file where the other side has a folder. bisync stops a
// whole run for one of them (and then wants a new baseline), so each is
// set aside: left out of the runs (its lines of the listings kept beside
// it, so that bisync sees neither a new file nor a deletion), named by
// every round until it syncs, and tried again once it changed or after a
// while. Kept in the space's working folder, "failing.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "rclone/bisync_report.h"
#include "sync/engine_records.h"

namespace tovara {

inline constexpr const char* kFailingFilesName = "failing.json";
// A file set aside is tried again after this long even when it did not
// change (what failed may have been the other side).
inline constexpr int64_t kFailingRetrySeconds = 10 * 60;
// More files than this failing in one run is no longer a matter of files:
// the run fails as a whole instead of going on without them.
inline constexpr size_t kMaxFailingFiles = 50;

struct FailingFile {
  // Relative to the space's folders, as rclone names it; a folder set aside
  // with all it holds ends in "/".
  std::string path;
  std::string reason;  // in the person's words where known
  // The local file's kind, size and times when it failed ("" when there
  // was none): a change of any of them is a reason to try again.
  std::string stamp;
  int64_t since = 0;  // Unix seconds at which it was set aside
  // Its lines of the two listings, out of them while it is set aside.
  std::string path1_line;
  std::string path2_line;
  bool operator==(const FailingFile&) const = default;
};

class FailingFiles {
 public:
  // The record of the working folder; one that cannot be read holds none
  // (the files then fail again and are set aside anew).
  static FailingFiles load(const std::filesystem::path& workdir);

  // Takes back the files due to be tried again (changed, or set aside
  // kFailingRetrySeconds ago or more): their lines go back into the
  // listings, and the next run includes them.
  void take_back_due(const ActiveSpace& space, int64_t now);
  // Takes back the files for which `due` holds, as take_back_due does.
  void take_back_if(const ActiveSpace& space, const std::function<bool(const FailingFile&)>& due);
  // Sets these files aside, taking their lines out of the listings.
  void set_aside(const ActiveSpace& space, const std::vector<FileFailure>& failures, int64_t now);
  // Replaces the record (atomically), or removes it when empty; nothing is
  // written when it did not change.
  Status save(const std::filesystem::path& workdir) const;

  // rclone's arguments that leave the files out: "--exclude" and each one's
  // anchored, escaped path (a folder, "x/", with everything in it, "/x/**",
  // and its name as a file, "/x").
  std::vector<std::string> exclude_args() const;
  const std::vector<FailingFile>& files() const { return files_; }
  bool empty() const { return files_.empty(); }
  size_t size() const { return files_.size(); }

 private:
  std::vector<FailingFile> files_;
  bool changed_ = false;
};

// Drops the entries of these paths (exactly) from both listings of the
// working folder: a name whose kind changed (a file replaced by a folder),
// whose old entry would stand in the way of the new one.
void drop_listing_entries(const std::filesystem::path& workdir, const std::vector<std::string>& paths);

// "/{path}" with rclone's pattern characters escaped, for --exclude.
std::string anchored_pattern(std::string_view path);

// "{name}: {path}: {reason}" for each file (without the name when it is
// empty), at most `shown` of them, then "mais N arquivos"; joined with " | ".
std::string failing_files_text(std::string_view space_name, const std::vector<FailingFile>& files, size_t shown = 3);

}  // namespace tovara
