// A search path holding only an "rclone" whose `version` fails, so that the
// search for rclone finds none there. PATH gets its earlier value back when
// the object goes.
#pragma once

#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara::test {

struct BrokenRcloneOnPath {
  TempDir dir{"tovara-locate-path-"};
  ScopedEnv path;
  BrokenRcloneOnPath() {
    auto script = dir.write_file("rclone", "#!/bin/sh\nexit 3\n");
    ::chmod(script.c_str(), 0755);
    path.set("PATH", dir.str());
  }
};

}  // namespace tovara::test
