// The reply of sync_status, kept as JSON text: the page asks for it every
// 3 s (and more often around a round), and with many spaces writing it out
// again costs more than looking whether the record changed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "sync/engine_records.h"

namespace tovara {

class StatusReplies {
 public:
  // The JSON text of `snapshot`: the kept one while the record is the same,
  // written anew (and kept) once it has changed.
  std::shared_ptr<const std::string> json_of(SyncStatus snapshot) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::optional<SyncStatus> last_ GUARDED_BY(mu_);
  std::shared_ptr<const std::string> json_ GUARDED_BY(mu_);
};

}  // namespace tovara
