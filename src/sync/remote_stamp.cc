#include "sync/remote_stamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <functional>
#include <string_view>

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

// Adds one mixed value per entry below the open folder `dir` (taken over)
// to `sum`, `rel` being the folder's path below the root; false when a
// folder cannot be read. Entries are read relative to their folder's
// descriptor, which spares the kernel a walk of the whole path per entry.
bool add_folder(int dir, std::string& rel, std::uint64_t& sum, std::uint64_t& count) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    const std::size_t kept = rel.size();
    rel += '/';
    rel += name;
    std::uint64_t h = std::hash<std::string_view>{}(rel);
    h = mix(h ^ static_cast<std::uint64_t>(st.st_mode));
    h = mix(h ^ static_cast<std::uint64_t>(st.st_size));
    h = mix(h ^ static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    h = mix(h ^ static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    sum += h;
    ++count;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = sub >= 0 && add_folder(sub, rel, sum, count);
    }
    rel.resize(kept);
  }
  ::closedir(d);
  return ok;
}

}  // namespace

std::optional<std::uint64_t> folder_stamp(const fs::path& root) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  // Order-free: the sum of one mixed value per entry, so the order in which
  // the file system lists a folder does not count.
  std::uint64_t sum = 0, count = 0;
  std::string rel;
  if (!add_folder(dir, rel, sum, count)) return std::nullopt;
  return mix(sum ^ mix(count));
}

bool has_cheap_look(const ActiveSpace& space) { return space.backend_kind == kBackendNas && !space.nas_path.empty(); }

std::optional<std::uint64_t> remote_stamp(const ActiveSpace& space) {
  if (!has_cheap_look(space)) return std::nullopt;
  return folder_stamp(space.nas_path);
}

}  // namespace tovara
