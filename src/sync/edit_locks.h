// Edit-lock coordination: the top-level entries this device edits are
// claimed at the control service's edit-lock interface, and the top-level
// folders that the service lists as locked for someone else become
// read-only here until the lock goes.
//
// An edit-lock key is "{space id}::{first path component below the space's
// local folder}"; it is the product sent to the service, the key of
// Engine.edits and Engine.read_only, and the key of readonly.json.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/engine.h"

namespace tovara {

struct LockInfo;

// An entry last changed this long ago or longer is released; younger ones
// are claimed (the tick runs every 15 s, so an active entry is claimed again
// at every tick).
inline constexpr std::chrono::seconds kEditHold{31};
// How long quitting waits for an edit-lock step under way before it
// releases the locks all the same.
inline constexpr std::chrono::seconds kQuitWaitsForLockStep{5};

// The key a changed path is recorded under: the first space (in list order)
// whose local folder contains the path, and the first component below it.
// None for the local folder itself or a path outside every space.
std::optional<std::string> edit_key_for(const std::vector<ActiveSpace>& spaces, const std::filesystem::path& path);

// Records a change seen by the folder watcher. Does nothing without a lock
// client or while a round or single-space run is in progress.
void note_local_change(Engine& engine, const std::filesystem::path& path);

// One edit-lock step: claims the entries edited within the last 31 s,
// releases the others, then makes read-only the top-level folders that
// the service lists as locked and this device does not edit, lifts those
// no longer listed, and saves readonly.json. Logs its failures.
void lock_tick(Engine& engine);
// The same step at a given instant of the monotonic clock (for tests).
void lock_tick_at(Engine& engine, std::chrono::steady_clock::time_point now);

// Releases every recorded edit (quitting) and forgets them. A step under
// way ends first (up to kQuitWaitsForLockStep), and no step runs after.
void release_all_locks(Engine& engine);

// The products of the listed locks that this device does not edit.
std::unordered_set<std::string> foreign_locks(const std::vector<LockInfo>& locks,
                                              const std::unordered_set<std::string>& edited);

// The names of the folders directly inside a space's local folder that can
// become read-only (no names beginning with ".", no "node_modules",
// "target" or "dist", no links, whatever they lead to); empty when the
// folder cannot be listed.
std::vector<std::string> space_folders(const std::filesystem::path& local);

// Adds "{id}::{name}" → local/name for each folder name.
void add_folder_entries(std::unordered_map<std::string, std::filesystem::path>& map, const ActiveSpace& space,
                        const std::vector<std::string>& names);

// Key → folder path for every top-level folder of every space given.
std::unordered_map<std::string, std::filesystem::path> folder_entries(const std::vector<ActiveSpace>& spaces);

}  // namespace tovara
