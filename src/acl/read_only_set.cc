#include "acl/read_only_set.h"

#include "platform/text.h"

namespace tovara {

std::unordered_map<std::string, std::filesystem::path> ReadOnlySet::copy() const {
  MutexLock lock(mu_);
  return entries_;
}

std::vector<std::string> ReadOnlySet::keys() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, path] : entries_) out.push_back(key);
  return out;
}

bool ReadOnlySet::contains(const std::string& key) const {
  MutexLock lock(mu_);
  return entries_.contains(key);
}

bool ReadOnlySet::empty() const {
  MutexLock lock(mu_);
  return entries_.empty();
}

void ReadOnlySet::add(const std::string& key, const std::filesystem::path& path) {
  MutexLock lock(mu_);
  entries_.insert_or_assign(key, path);
}

void ReadOnlySet::erase(const std::string& key) {
  MutexLock lock(mu_);
  entries_.erase(key);
}

std::vector<ReadOnlyEntry> read_only_entries_of(const ReadOnlySet& set, std::string_view space_id) {
  std::string prefix = std::string(space_id) + "::";
  std::vector<ReadOnlyEntry> out;
  for (auto& [key, path] : set.copy())
    if (key.compare(0, prefix.size(), prefix) == 0) out.emplace_back(key, path);
  return out;
}

void reapply_read_only(Acl& acl, ReadOnlySet& set, const std::vector<ReadOnlyEntry>& entries) {
  MutexLock tools(set.tool_mutex());
  for (const auto& [key, path] : entries) {
    // The lock went away while the entry was lifted: the folder stays writable.
    if (!set.contains(key)) continue;
    if (!is_valid_utf8(path.native())) continue;
    (void)acl.deny_write(path.native());
  }
}

}  // namespace tovara
