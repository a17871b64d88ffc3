/*
 * Caches the sync_status JSON under the mutex, writing it anew only when the snapshot differs from
 * the last one.
 */
#include "app/commands/status_replies.h"

namespace tovara {

std::shared_ptr<const std::string> StatusReplies::json_of(SyncStatus snapshot) {
  MutexLock lock(mu_);
  // The first call finds no last_, so it always writes.
  if (!last_ || !(*last_ == snapshot)) {
    json_ = std::make_shared<const std::string>(sync_status_to_json(snapshot));
    last_ = std::move(snapshot);
  }
  return json_;
}

}  // namespace tovara
