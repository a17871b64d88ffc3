#include "sync/remote_stamp.h"

#include <sys/stat.h>

#include <functional>
#include <string_view>
#include <system_error>

#include "control/space_records.h"  // kBackendNas

namespace tovara {
namespace {

namespace fs = std::filesystem;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::optional<std::uint64_t> folder_stamp(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::nullopt;
  // Order-free: the sum of one mixed value per entry, so the order in which
  // the file system lists a folder does not count.
  std::uint64_t sum = 0, count = 0;
  const std::size_t prefix = root.native().size();
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    struct stat st {};
    const std::string& p = it->path().native();
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone meanwhile: the next look sees it
    std::uint64_t h = std::hash<std::string_view>{}(std::string_view(p).substr(prefix));
    h = mix(h ^ static_cast<std::uint64_t>(st.st_mode));
    h = mix(h ^ static_cast<std::uint64_t>(st.st_size));
    h = mix(h ^ static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    h = mix(h ^ static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    sum += h;
    ++count;
  }
  return mix(sum ^ mix(count));
}

bool has_cheap_look(const ActiveSpace& space) { return space.backend_kind == kBackendNas && !space.nas_path.empty(); }

std::optional<std::uint64_t> remote_stamp(const ActiveSpace& space) {
  if (!has_cheap_look(space)) return std::nullopt;
  return folder_stamp(space.nas_path);
}

}  // namespace tovara
