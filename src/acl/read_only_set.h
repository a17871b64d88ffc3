// The set of folders this device made read-only because another device
// holds their edit lock: edit-lock key ("{space id}::{top-level name}") to
// the folder's full local path. The engine keeps one (Engine.read_only); the
// edit-lock step adds and removes entries, a space's bisync run lifts its
// entries for the run and applies them again afterwards.
//
// Two locks: the tool lock is held across every change of modes and the
// change of entries that goes with it (so two never interleave: a folder
// lifted for a run while a step makes it read-only, or lifted at start-up
// after the step applied it again, would stay writable while another device
// holds it, or read-only after its lock went), the entry lock only while
// the map itself is read or changed, so reading the keys never waits for a
// tree walk. The modes are changed only through the set, and only with its
// tool lock held: the thread-safety analysis refuses any other change.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acl/acl.h"
#include "common/mutex.h"
#include "platform/result.h"

namespace tovara {

using ReadOnlyEntry = std::pair<std::string, std::filesystem::path>;

class ReadOnlySet {
 public:
  // The modes are changed with `acl` (the system's when none is given).
  explicit ReadOnlySet(std::shared_ptr<Acl> acl = nullptr);

  // Held by whoever changes modes of the listed folders and then the set.
  Mutex& tool_mutex() RETURN_CAPABILITY(tool_mu_) { return tool_mu_; }

  // The changes of modes (Acl's), each with the tool lock held.
  Status deny_write(const std::filesystem::path& folder) REQUIRES(tool_mu_);
  void remove_deny(const std::filesystem::path& folder) REQUIRES(tool_mu_);

  std::unordered_map<std::string, std::filesystem::path> copy() const EXCLUDES(mu_);
  std::vector<std::string> keys() const EXCLUDES(mu_);
  bool contains(const std::string& key) const EXCLUDES(mu_);
  bool empty() const EXCLUDES(mu_);
  void add(const std::string& key, const std::filesystem::path& path) REQUIRES(tool_mu_) EXCLUDES(mu_);
  void erase(const std::string& key) REQUIRES(tool_mu_) EXCLUDES(mu_);

 private:
  Mutex tool_mu_ ACQUIRED_BEFORE(mu_);
  const std::shared_ptr<Acl> acl_;  // used only with tool_mu_ held
  mutable Mutex mu_;
  std::unordered_map<std::string, std::filesystem::path> entries_ GUARDED_BY(mu_);
};

// Copies of the entries whose key starts with "{space_id}::" (so "ab" does
// not collect the entries of "abc"); the set is only read.
std::vector<ReadOnlyEntry> read_only_entries_of(const ReadOnlySet& set, std::string_view space_id);

// Lifts the space's entries for a run: copies them and makes each folder
// writable, all with the set's tool lock held (a step under way ends
// first); gives the entries lifted. The set itself is not changed.
std::vector<ReadOnlyEntry> lift_read_only(ReadOnlySet& set, std::string_view space_id);

// Denies writing again on each listed folder whose key the set still holds
// (an entry whose lock went away meanwhile stays writable). Holds the set's
// tool lock across the tool runs; errors are dropped.
void reapply_read_only(ReadOnlySet& set, const std::vector<ReadOnlyEntry>& entries);

}  // namespace tovara
