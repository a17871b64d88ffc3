/*
 * Saves and loads the set of read-only folders in readonly.json under the application-data root,
 * which is found afresh on each call. Without a root, saving does nothing and loading yields an
 * empty set. A file that is missing, unreadable or malformed also loads as empty.
 */
#include "control/readonly_file.h"

#include <utility>
#include <vector>

#include "control/local_records.h"
#include "platform/app_data.h"
#include "platform/atomic_file.h"
#include "platform/text.h"

namespace tovara {

std::optional<std::filesystem::path> readonly_json_path() {
  auto root = app_data_root();
  if (!root) return std::nullopt;
  return *root / kAppFolderName / kReadonlyFileName;
}

void save_readonly_set(const std::unordered_map<std::string, std::filesystem::path>& set) {
  auto path = readonly_json_path();
  if (!path) return;
  (void)create_dirs(path->parent_path(), kPrivateDirMode);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(set.size());
  // Paths are written as text with invalid parts replaced, so a path that is not valid UTF-8 loads
  // back changed.
  for (const auto& [key, folder] : set) entries.emplace_back(key, utf8_lossy(folder.native()));
  // Replaced atomically so the start-up reset never meets half a file; a
  // failure is left for the next write to mend.
  (void)write_file_atomic(*path, readonly_entries_to_json(entries));
}

std::unordered_map<std::string, std::filesystem::path> load_readonly_set() {
  std::unordered_map<std::string, std::filesystem::path> set;
  auto path = readonly_json_path();
  if (!path) return set;
  auto bytes = read_file(*path);
  if (!bytes) return set;
  auto entries = deserialize_readonly_entries(*bytes);
  if (!entries) return set;
  // The keys come from a std::map, so none repeat and every emplace inserts.
  for (auto& [key, folder] : *entries) set.emplace(key, std::filesystem::path(folder));
  return set;
}

}  // namespace tovara
