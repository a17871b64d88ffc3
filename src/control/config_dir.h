// The configuration folder of the local store: "tovara" in the
// application-data folder. It holds device.token, spaces.json and
// connections.json.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace tovara {

// The folder's path. The folder is created (0700, with missing parents) each
// time; a failure to create it is not reported here: the file operation that
// follows in it reports it. Fails with "APPDATA ausente" (cause "environment
// variable not found") when there is no application-data folder.
Result<std::filesystem::path> config_dir();

}  // namespace tovara
