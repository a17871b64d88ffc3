// The start-up read-only reset: deny entries left by an earlier run (they
// survive the program) are lifted from what readonly.json records, the set
// is saved empty, the spaces are refreshed and one edit-lock step decides
// afresh which folders other devices hold now.
#pragma once

#include <memory>

#include "sync/engine.h"

namespace tovara {

// Does nothing at all when the engine has no lock client.
void reset_read_only(Engine& engine);

// Body of the start-up thread of the windowed mode: one reset, then it ends.
void startup_acl_thread(std::shared_ptr<Engine> engine);

}  // namespace tovara
