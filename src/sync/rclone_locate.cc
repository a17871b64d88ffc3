#include "sync/rclone_locate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "platform/text.h"
#include "sync/engine.h"
#include "sync/rclone_tool.h"

namespace tovara {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An environment variable as UTF-8 text; a value that is not counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder,
                                                         int depth) {
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    std::error_code kind_ec;
    if (std::filesystem::is_directory(path, kind_ec)) {  // links followed
      if (auto hit = find_file_recursive(path, depth - 1)) return hit;
    } else if (ascii_iequals(path.filename().native(), kPackagedRcloneName)) {
      return path;
    }
  }
  return std::nullopt;
}

Result<std::string> find_rclone() {
  if (auto configured = env_text(kRcloneEnv)) {
    struct stat st;
    if (::stat(configured->c_str(), &st) == 0) return *configured;
  }
  if (rclone_version_works(kRcloneBareName)) return std::string(kRcloneBareName);
  // The Windows package manager's folder; absent on other systems.
  if (auto local = env_text("LOCALAPPDATA")) {
    auto packages = std::filesystem::path(*local) / "Microsoft" / "WinGet" / "Packages";
    if (auto hit = find_file_recursive(packages, kPackageSearchDepth)) return hit->string();
  }
  return Error(kRcloneNotFound);
}

Result<std::string> rclone_path(Engine& engine) {
  // Held across the search, so concurrent callers wait for it and then find
  // the kept location.
  std::lock_guard lock(engine.rclone_mu);
  if (engine.rclone) return *engine.rclone;
  auto found = find_rclone();
  if (found.ok()) engine.rclone = *found;
  return found;
}

}  // namespace tovara
