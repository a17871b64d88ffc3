// The engine's rclone: the first location the search finds (find_rclone,
// rclone/rclone_locate.h), kept for the life of the engine.
#pragma once

#include <string>

#include "platform/result.h"

namespace tovara {

struct Engine;

// The engine's kept location, searched for (one search at a time) until a
// search succeeds once; the search remembers its probe in the data folder,
// so one-shot runs do not each start `rclone version`.
Result<std::string> rclone_path(Engine& engine);

}  // namespace tovara
