// Test fixtures of the local store: environment variables set for one test
// and put back afterwards, and an application-data folder pinned to a fresh
// temporary folder (APPDATA), with no device token in the environment.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tovara::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
