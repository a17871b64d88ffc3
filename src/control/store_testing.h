// Test fixture of the local store: an application-data folder pinned to a
// fresh temporary folder (APPDATA), with no device token in the environment.
#pragma once

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara::test {

// APPDATA pinned to a temporary folder: the store's files live in dir().
struct PinnedAppData {
  PinnedAppData() {
    env.set("APPDATA", root.str());
    env.unset("TOVARA_DEVICE_TOKEN");
    env.unset("TOVARA_WORKER");
  }
  std::filesystem::path dir() const { return root.path() / "tovara"; }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }
  // No application-data folder resolves at all.
  void remove_app_data() {
    env.unset("APPDATA");
    env.unset("XDG_CONFIG_HOME");
    env.unset("HOME");
  }

  TempDir root{"tovara-store-"};
  ScopedEnv env;
};

}  // namespace tovara::test
