#include "acl/readonly_file.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "control/local_records.h"
#include "platform/atomic_file.h"
#include "platform/text.h"

namespace tovara {

std::optional<std::filesystem::path> readonly_json_path(const LocalStore& store) {
  return store.file(kReadonlyFileName);
}

void save_readonly_set(const LocalStore& store, const std::unordered_map<std::string, std::filesystem::path>& set) {
  auto path = readonly_json_path(store);
  if (!path) return;
  (void)store.dir();  // makes the folder when missing
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(set.size());
  for (const auto& [key, folder] : set) entries.emplace_back(key, utf8_lossy(folder.native()));
  // In key order, so that the same set is always the same bytes: the lock
  // step saves every 15 s, and a file that already says this is left alone.
  std::sort(entries.begin(), entries.end());
  std::string json = readonly_entries_to_json(entries);
  auto current = read_file(*path);
  if (current.ok() && *current == json) return;
  // Replaced atomically so the start-up reset never meets half a file; a
  // failure is left for the next write to mend.
  (void)write_file_atomic(*path, json);
}

std::unordered_map<std::string, std::filesystem::path> load_readonly_set(const LocalStore& store) {
  auto set = read_readonly_set(store);
  if (!set) return {};
  return std::move(*set);
}

Result<std::unordered_map<std::string, std::filesystem::path>> read_readonly_set(const LocalStore& store) {
  std::unordered_map<std::string, std::filesystem::path> set;
  auto path = readonly_json_path(store);
  if (!path) return set;
  auto bytes = TRY(read_file_if_exists(*path));
  if (!bytes) return set;
  auto entries = TRY(deserialize_readonly_entries(*bytes));
  for (auto& [key, folder] : entries) set.insert_or_assign(key, std::filesystem::path(folder));
  return set;
}

}  // namespace tovara
