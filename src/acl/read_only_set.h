// The set of folders this device made read-only because another device
// holds their edit lock: edit-lock key ("{space id}::{top-level name}") to
// the folder's full local path. The engine keeps one (Engine.read_only); the
// edit-lock step adds and removes entries, a space's bisync run lifts its
// entries for the run and applies them again afterwards.
//
// Two locks: the tool lock is held across every change of modes and the
// change of entries that goes with it (so two never interleave), the entry
// lock only while the map itself is read or changed, so reading the keys
// never waits for a tree walk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acl/acl.h"
#include "common/mutex.h"

namespace tovara {

using ReadOnlyEntry = std::pair<std::string, std::filesystem::path>;

class ReadOnlySet {
 public:
  // Held by whoever changes modes of the listed folders and then the set.
  Mutex& tool_mutex() RETURN_CAPABILITY(tool_mu_) { return tool_mu_; }

  std::unordered_map<std::string, std::filesystem::path> copy() const EXCLUDES(mu_);
  std::vector<std::string> keys() const EXCLUDES(mu_);
  bool contains(const std::string& key) const EXCLUDES(mu_);
  bool empty() const EXCLUDES(mu_);
  void add(const std::string& key, const std::filesystem::path& path) REQUIRES(tool_mu_) EXCLUDES(mu_);
  void erase(const std::string& key) REQUIRES(tool_mu_) EXCLUDES(mu_);

 private:
  Mutex tool_mu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::unordered_map<std::string, std::filesystem::path> entries_ GUARDED_BY(mu_);
};

// Copies of the entries whose key starts with "{space_id}::" (so "ab" does
// not collect the entries of "abc"); the set is only read.
std::vector<ReadOnlyEntry> read_only_entries_of(const ReadOnlySet& set, std::string_view space_id);

// Denies writing again on each listed folder whose key the set still holds
// (an entry whose lock went away meanwhile stays writable). Holds the set's
// tool lock across the tool runs; errors are dropped.
void reapply_read_only(Acl& acl, ReadOnlySet& set, const std::vector<ReadOnlyEntry>& entries);

}  // namespace tovara
