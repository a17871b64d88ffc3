#include "platform/app_data.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace tovara {

namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<std::filesystem::path> app_data_root() {
  if (auto appdata = unicode_env("APPDATA")) return std::filesystem::path(*appdata);
  // The XDG rules: a relative XDG_CONFIG_HOME is to be ignored.
  if (auto xdg = unicode_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return std::filesystem::path(*xdg);
  if (auto home = unicode_env("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".config";
  return Error("environment variable not found").context("APPDATA ausente");
}

std::filesystem::path app_data_dir() {
  auto root = app_data_root();
  if (!root) return std::filesystem::path(kAppFolderName);
  return *root / kAppFolderName;
}

}  // namespace tovara
