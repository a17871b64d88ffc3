#include "platform/app_data.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/text.h"

namespace tovara {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<std::filesystem::path> app_data_root() {
  if (auto appdata = unicode_env("APPDATA")) return std::filesystem::path(*appdata);
  // The XDG rules: a relative XDG_CONFIG_HOME is to be ignored.
  if (auto xdg = unicode_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return std::filesystem::path(*xdg);
  if (auto home = unicode_env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
  return Error("environment variable not found").context("APPDATA ausente");
}

std::filesystem::path app_data_dir() {
  auto root = app_data_root();
  if (!root) return std::filesystem::path(kAppFolderName);
  return *root / kAppFolderName;
}

}  // namespace tovara
