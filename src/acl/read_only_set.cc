#include "acl/read_only_set.h"

#include "platform/text.h"

namespace tovara {

std::vector<ReadOnlyEntry> read_only_entries_of(ReadOnlySet& set, std::string_view space_id) {
  std::string prefix = std::string(space_id) + "::";
  std::vector<ReadOnlyEntry> out;
  std::lock_guard lock(set.mu);
  for (const auto& [key, path] : set.entries)
    if (key.compare(0, prefix.size(), prefix) == 0) out.emplace_back(key, path);
  return out;
}

void reapply_read_only(Acl& acl, ReadOnlySet& set, const std::vector<ReadOnlyEntry>& entries) {
  std::lock_guard lock(set.mu);
  for (const auto& [key, path] : entries) {
    // The lock went away while the entry was lifted: the folder stays writable.
    if (!set.entries.count(key)) continue;
    if (!is_valid_utf8(path.native())) continue;
    (void)acl.deny_write(path.native());
  }
}

}  // namespace tovara
