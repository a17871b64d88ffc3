// The conflict copies in a space's local folder: when both sides changed a
// file, rclone bisync keeps both versions, renamed "{file}.conflict1",
// "{file}.conflict2", ... on both sides. A computer whose run made them and
// every computer whose run brought them down find them in the local side's
// listing of the run, whatever rclone logged.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovara {

// The file a conflict copy is a copy of ("a/doc.txt" for
// "a/doc.txt.conflict2"); none for a path that is no conflict copy.
std::optional<std::string> conflict_copy_of(std::string_view path);

// The conflict copies the local side's listing in a working folder holds
// (none without a listing).
std::set<std::string> listed_conflict_copies(const std::filesystem::path& workdir);

// Those in the local folder as a run begins: its listing's, or, without a
// usable one (a first run, lost listings), the folder's own files, so that
// copies already here before are not taken for ones the run brought.
std::set<std::string> conflict_copies_before_run(const std::filesystem::path& workdir,
                                                 const std::filesystem::path& local);

}  // namespace tovara
