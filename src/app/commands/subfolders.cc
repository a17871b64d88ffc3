#include "app/commands/subfolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/folder_paths.h"
#include "platform/text.h"

namespace tovara {
namespace {

// The folder of the example in the refusal of a relative path.
constexpr std::string_view kExampleFolder = "Projetos";

// Folders the wizard never offers: tool and build folders.
constexpr std::array<std::string_view, 3> kSkippedNames = {"dist", "target", "node_modules"};

bool skipped(std::string_view name) {
  if (name.empty() || name.front() == '.') return true;
  for (auto s : kSkippedNames)
    if (name == s) return true;
  return false;
}

}  // namespace

Result<std::vector<std::string>> collect_subfolders(std::string_view path) {
  std::vector<std::string> out;
  std::string folder = TRY(local_folder_of(path, kExampleFolder));
  if (folder.empty()) return out;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
