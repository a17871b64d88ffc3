// The names of the rclone remotes rclone.gen.conf defines for a space, and
// the remote path bisync's second path gives for it: the one home of both,
// so the configuration and the runs always name the same remote.
#pragma once

#include <string>
#include <string_view>

#include "control/space_records.h"  // the backend kinds

namespace tovara {

inline std::string drive_remote_name(std::string_view id) { return "gd-" + std::string(id); }
inline std::string drive_crypt_remote_name(std::string_view id) { return "gdcrypt-" + std::string(id); }
inline std::string nas_crypt_remote_name(std::string_view id) { return "nascrypt-" + std::string(id); }
inline std::string r2_crypt_remote_name(std::string_view id) { return "r2crypt-" + std::string(id); }

// Bisync's second path for a space: its crypt remote when it is encrypted
// (R2 always is), else the Drive remote with the folder inside it, or the
// NAS folder itself.
inline std::string space_remote(std::string_view backend_kind, bool encrypted, std::string_view id,
                                std::string_view nas_path, std::string_view drive_subpath) {
  if (backend_kind == kBackendGdrive)
    return encrypted ? drive_crypt_remote_name(id) + ":" : drive_remote_name(id) + ":" + std::string(drive_subpath);
  if (backend_kind == kBackendNas) return encrypted ? nas_crypt_remote_name(id) + ":" : std::string(nas_path);
  return r2_crypt_remote_name(id) + ":";
}

}  // namespace tovara
