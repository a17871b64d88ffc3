#include "sync/rclone_path.h"

#include "rclone/rclone_locate.h"
#include "sync/engine.h"

namespace tovara {

Result<std::string> rclone_path(Engine& engine) {
  // Concurrent callers wait for a search under way and then find the kept
  // location.
  return engine.rclone.get_or_search([&] { return find_rclone_remembering(engine.app_dir / kProbeCacheName); });
}

}  // namespace tovara
