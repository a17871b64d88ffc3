// The start-up read-only reset: deny entries left by an earlier run (they
// survive the program) are lifted from what readonly.json records, the set
// is saved empty, the spaces are refreshed and one edit-lock step decides
// afresh which folders other devices hold now.
#pragma once

#include "sync/engine.h"

namespace tovara {

// Does nothing at all when the engine has no lock client.
void reset_read_only(Engine& engine);

}  // namespace tovara
