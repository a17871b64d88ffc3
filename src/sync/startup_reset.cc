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
// mark each one carries, among the top-level entries of the local folders.
size_t restore_marked(Engine& engine) {
  size_t restored = 0;
  for (const auto& local : local_folders(engine)) {
    std::error_code ec;
    for (fs::directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec)) {
      if (!carries_read_only_mark(it->path())) continue;
      engine.acl->remove_deny(it->path());
      ++restored;
    }
  }
  return restored;
}

}  // namespace

void reset_read_only(Engine& engine) {
  if (!engine.lock) return;
  auto recorded = read_readonly_set(engine.store);
  if (recorded.ok())
    for (const auto& [key, path] : *recorded) engine.acl->remove_deny(path);
  save_readonly_set(engine.store, {});
  (void)refresh_spaces(engine);
  if (!recorded.ok()) {
    size_t restored = restore_marked(engine);
    log::warn(log::kSync, "readonly.json ilegível; pastas só-leitura procuradas pela marca",
              {{"restauradas", std::to_string(restored)}, {"error", recorded.error()}});
  }
  lock_tick(engine);
}

}  // namespace tovara
