/*
 * Finds, stores and removes this device's token. device_token prefers a non-blank, valid UTF-8
 * environment value. Otherwise it reads the store's device.token file, unsealing it only when the
 * file's stamp differs from the one cached, under a mutex, in the store's shared State. Saving and
 * deleting go through the store's folder and the protected-file helpers.
 */
#include "control/device_token.h"

#include <sys/stat.h>

#include <cstdlib>

#include "control/local_store_state.h"
#include "platform/atomic_file.h"
#include "platform/seal.h"
#include "platform/text.h"

namespace tovara {
namespace {

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure, a missing file included, yields none, which device_token reports as not
  // paired.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::optional<std::string> present(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> device_token(const LocalStore& store) {
  if (const char* env = std::getenv(kDeviceTokenEnv); env != nullptr && is_valid_utf8(env)) {
    if (auto t = present(env)) return t;
  }
  auto path = store.file(kDeviceTokenFileName);
  if (!path) return std::nullopt;
  LocalStore::State& state = *store.state_;
  auto stamp = stamp_of(*path);
  if (!stamp) return std::nullopt;
  {
    MutexLock lock(state.mu);
    // A matching stamp returns the cached value, which is none when the file was blank or could
    // not be unsealed.
    if (state.token_stamp == stamp) return state.token;
  }
  // Unsealed without the lock; two callers may both do it once.
  auto text = read_protected_file(*path);
  std::optional<std::string> token = text ? present(*text) : std::nullopt;
  MutexLock lock(state.mu);
  // The stamp stored is the one taken before reading, so a file replaced after the stat shows a
  // different stamp on the next call and is read again.
  state.token_stamp = stamp;
  state.token = token;
  return token;
}

Status save_device_token(const LocalStore& store, std::string_view token) {
  auto dir = TRY(store.dir());
  return write_protected_file(dir / kDeviceTokenFileName, trim_white_space(token));
}

Status delete_device_token(const LocalStore& store) {
  auto path = store.file(kDeviceTokenFileName);
  if (!path) return ok_status();
  return remove_file(*path);
}

}  // namespace tovara
