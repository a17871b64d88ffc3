#include "sync/startup_reset.h"

#include "control/readonly_file.h"
#include "sync/edit_locks.h"
#include "sync/refresh.h"

namespace tovara {

void reset_read_only(Engine& engine) {
  if (!engine.lock) return;
  for (const auto& [key, path] : load_readonly_set(engine.store)) engine.acl->remove_deny(path);
  save_readonly_set(engine.store, {});
  (void)refresh_spaces(engine);
  lock_tick(engine);
}

void startup_acl_thread(std::shared_ptr<Engine> engine) { reset_read_only(*engine); }

}  // namespace tovara
