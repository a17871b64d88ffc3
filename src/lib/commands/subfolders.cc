#include "lib/commands/subfolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/text.h"

namespace tovara {
namespace {

// Folders the wizard never offers: tool and build folders.
constexpr std::array<std::string_view, 3> kSkippedNames = {"dist", "target", "node_modules"};

bool skipped(std::string_view name) {
  if (name.empty() || name.front() == '.') return true;
  for (auto s : kSkippedNames)
    if (name == s) return true;
  return false;
}

}  // namespace

std::vector<std::string> collect_subfolders(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.find('\0') != std::string_view::npos) return out;
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (skipped(name)) continue;  // "." and ".." included
    // The kind with links followed, relative to the open folder: a link to
    // a folder counts, a dangling one is left out.
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    out.push_back(utf8_lossy(name));
  }
  ::closedir(dir);
  return out;
}

}  // namespace tovara
