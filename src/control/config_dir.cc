#include "control/config_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/app_data.h"
#include "platform/atomic_file.h"

namespace tovara {

Result<std::filesystem::path> config_dir() {
  auto root = TRY(app_data_root());
  std::filesystem::path dir = root / kAppFolderName;
  if (create_dirs(dir, kPrivateDirMode).ok()) {
    // The folder holds secrets: one made open by someone else's default
    // (another tool creating it first) is closed again when it is ours.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      ::chmod(dir.c_str(), st.st_mode & 07700);
  }
  return dir;
}

}  // namespace tovara
