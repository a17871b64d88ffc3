/*
 * Keeps the map of edit-lock keys to folders behind mu_, and sends mode changes to an Acl reached
 * only with tool_mu_ held. lift_read_only and reapply_read_only take the tool lock first. They
 * then read the map through copy or contains, which take mu_ only briefly, matching the declared
 * ACQUIRED_BEFORE order. Lifting and reapplying never change the map; only add and erase do.
 */
#include "acl/read_only_set.h"

#include "platform/text.h"

namespace tovara {

// A null acl falls back to system_acl(), which lets tests inject an Acl over a fake tree.
ReadOnlySet::ReadOnlySet(std::shared_ptr<Acl> acl) : acl_(acl ? std::move(acl) : system_acl()) {}

Status ReadOnlySet::deny_write(const std::filesystem::path& folder) { return acl_->deny_write(folder.string()); }

void ReadOnlySet::remove_deny(const std::filesystem::path& folder) { acl_->remove_deny(folder); }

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
  // For "ab" the prefix is "ab::", four characters. "abc::docs" begins "abc:", so it fails the
  // compare.
  std::string prefix = std::string(space_id) + "::";
  std::vector<ReadOnlyEntry> out;
  // The loop runs over a snapshot, so mu_ is released before the entries are filtered.
  for (auto& [key, path] : set.copy())
    if (key.compare(0, prefix.size(), prefix) == 0) out.emplace_back(key, path);
  return out;
}

std::vector<ReadOnlyEntry> lift_read_only(ReadOnlySet& set, std::string_view space_id) {
  MutexLock tools(set.tool_mutex());
  std::vector<ReadOnlyEntry> entries = read_only_entries_of(set, space_id);
  for (const auto& [key, path] : entries) set.remove_deny(path);
  return entries;
}

void reapply_read_only(ReadOnlySet& set, const std::vector<ReadOnlyEntry>& entries) {
  MutexLock tools(set.tool_mutex());
  for (const auto& [key, path] : entries) {
    // The lock went away while the entry was lifted: the folder stays writable.
    if (!set.contains(key)) continue;
    // Paths that are not UTF-8 are skipped here, just as Acl::remove_deny skips them when lifting.
    if (!is_valid_utf8(path.native())) continue;
    (void)set.deny_write(path);
  }
}

}  // namespace tovara
