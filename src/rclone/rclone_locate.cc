#include "rclone/rclone_locate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/process.h"
#include "platform/text.h"
#include "rclone/rclone_tool.h"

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

// What identifies the file the search path's "rclone" starts: a probe of it
// holds for as long as this text stays the same. It names the version the
// probe required, so a record made under another requirement vouches for
// nothing.
std::optional<std::string> probed_file_identity() {
  auto resolved = resolve_program(kRcloneBareName);
  if (!resolved.ok()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(*resolved, ec);
  if (ec) return std::nullopt;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return "rclone version >= " + std::to_string(kMinRcloneVersion.major) + "." +
         std::to_string(kMinRcloneVersion.minor) + " ok\n" + std::to_string(st.st_dev) + " " +
         std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + "\n" + file.string();
}

// Whether the search path's rclone answers `rclone version`; with a cache,
// a recorded verdict for the same file stands in for the run.
bool search_path_rclone_works(const std::filesystem::path* probe_cache) {
  if (!probe_cache) return rclone_version_works(kRcloneBareName);
  std::optional<std::string> before = probed_file_identity();
  if (before) {
    auto kept = read_file(*probe_cache);
    if (kept.ok() && *kept == *before) return true;
  }
  if (!rclone_version_works(kRcloneBareName)) return false;
  // Recorded only when the file probed is the one identified before and
  // after the run (it was not replaced meanwhile).
  if (before && probed_file_identity() == before) (void)write_file_atomic(*probe_cache, *before, kSecretFileMode);
  return true;
}

Result<std::string> search(const std::filesystem::path* probe_cache) {
  if (auto configured = env_text(kRcloneEnv)) {
    struct stat st;
    if (::stat(configured->c_str(), &st) == 0) return *configured;
  }
  if (search_path_rclone_works(probe_cache)) return std::string(kRcloneBareName);
  // The Windows package manager's folder; absent on other systems.
  if (auto local = env_text("LOCALAPPDATA")) {
    auto packages = std::filesystem::path(*local) / "Microsoft" / "WinGet" / "Packages";
    if (auto hit = find_file_recursive(packages, kPackageSearchDepth)) return hit->string();
  }
  return Error(kRcloneNotFound);
}

}  // namespace

std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder, int depth) {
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

Result<std::string> find_rclone() { return search(nullptr); }

Result<std::string> find_rclone_remembering(const std::filesystem::path& probe_cache) { return search(&probe_cache); }

}  // namespace tovara
