// The set of folders this device made read-only because another device
// holds their edit lock: edit-lock key ("{space id}::{top-level name}") to
// the folder's full local path. The engine keeps one (Engine.read_only); the
// edit-lock step adds and removes entries, a space's bisync run lifts its
// entries for the run and applies them again afterwards.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acl/acl.h"

namespace tovara {

struct ReadOnlySet {
  std::mutex mu;
  std::unordered_map<std::string, std::filesystem::path> entries;  // guarded by mu
};

using ReadOnlyEntry = std::pair<std::string, std::filesystem::path>;

// Copies of the entries whose key starts with "{space_id}::" (so "ab" does
// not collect the entries of "abc"); the set is only read.
std::vector<ReadOnlyEntry> read_only_entries_of(ReadOnlySet& set, std::string_view space_id);

// Denies writing again on each listed folder whose key the set still holds
// (an entry whose lock went away meanwhile stays writable). Holds the set's
// lock across the tool runs; errors are dropped.
void reapply_read_only(Acl& acl, ReadOnlySet& set, const std::vector<ReadOnlyEntry>& entries);

}  // namespace tovara
