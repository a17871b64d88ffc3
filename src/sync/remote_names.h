// The names of the rclone remotes rclone.gen.conf defines for a space, and
// the remote path bisync's second path gives for it: the one home of both,
// so the configuration and the runs always name the same remote.
#pragma once

#include <string>
#include <string_view>

#include "control/space_records.h"  // the backend kinds

namespace tovara {

inline constexpr std::string_view kDriveRemotePrefix = "gd-";
inline constexpr std::string_view kDriveCryptRemotePrefix = "gdcrypt-";
inline constexpr std::string_view kNasCryptRemotePrefix = "nascrypt-";
inline constexpr std::string_view kR2CryptRemotePrefix = "r2crypt-";

inline std::string drive_remote_name(std::string_view id) { return std::string(kDriveRemotePrefix) + std::string(id); }
inline std::string drive_crypt_remote_name(std::string_view id) {
  return std::string(kDriveCryptRemotePrefix) + std::string(id);
}
inline std::string nas_crypt_remote_name(std::string_view id) {
  return std::string(kNasCryptRemotePrefix) + std::string(id);
}
inline std::string r2_crypt_remote_name(std::string_view id) {
  return std::string(kR2CryptRemotePrefix) + std::string(id);
}

// A remote path on one of the crypt remotes (an R2 space's always is): its
// contents are compared through the encryption.
inline bool is_crypt_remote(std::string_view remote) {
  for (std::string_view prefix : {kR2CryptRemotePrefix, kNasCryptRemotePrefix, kDriveCryptRemotePrefix})
    if (remote.starts_with(prefix)) return true;
  return false;
}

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
