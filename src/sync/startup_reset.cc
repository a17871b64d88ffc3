#include "sync/startup_reset.h"

#include <set>
#include <system_error>

#include "acl/readonly_file.h"
#include "acl/readonly_tree.h"
#include "control/spaces_file.h"
#include "platform/log.h"
#include "sync/edit_locks.h"
#include "sync/refresh.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

// Every space's local folder this device knows: the configured ones and
// those spaces.json names (the refresh may not have reached the service).
std::set<fs::path> local_folders(const Engine& engine) {
  std::set<fs::path> out;
  for (const auto& space : engine.spaces.list()) out.insert(space.local);
  for (const auto& [id, paths] : load_space_paths(engine.store))
    if (!paths.local.empty()) out.insert(fs::path(paths.local));
  return out;
}

// Without a record of them, the folders left read-only are found by the
// mark each one carries, among the top-level entries of the local folders
// (those the set holds now are current, and stay). Called with the tool
// lock held.
size_t restore_marked(const Engine& engine, ReadOnlySet& ro) REQUIRES(ro.tool_mutex()) {
  std::set<fs::path> current;
  for (const auto& [key, path] : ro.copy()) current.insert(path);
  size_t restored = 0;
  for (const auto& local : local_folders(engine)) {
    std::error_code ec;
    for (fs::directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec)) {
      if (current.contains(it->path()) || !carries_read_only_mark(it->path())) continue;
      ro.remove_deny(it->path());
      ++restored;
    }
  }
  return restored;
}

}  // namespace

void reset_read_only(Engine& engine) {
  if (!engine.lock) return;
  auto recorded = read_readonly_set(engine.store);
  ReadOnlySet& ro = engine.read_only;
  {
    // The tick's edit-lock step runs beside: the lifting and the record it
    // leaves are one change of modes under the tool lock. A folder the
    // step has made read-only since this program started is current, not
    // left behind: it stays, and so does its record.
    MutexLock tools(ro.tool_mutex());
    const auto current = ro.copy();
    std::set<fs::path> current_folders;
    for (const auto& [key, path] : current) current_folders.insert(path);
    if (recorded.ok())
      for (const auto& [key, path] : *recorded)
        if (!current_folders.contains(path)) ro.remove_deny(path);
    save_readonly_set(engine.store, current);
  }
  (void)refresh_spaces(engine);
  if (!recorded.ok()) {
    size_t restored = 0;
    {
      MutexLock tools(ro.tool_mutex());
      restored = restore_marked(engine, ro);
    }
    log::warn(log::kSync, "readonly.json ilegível; pastas só-leitura procuradas pela marca",
              {{"restauradas", std::to_string(restored)}, {"error", recorded.error()}});
  }
  lock_tick(engine);
}

}  // namespace tovara
