/*
 * Finds the store's folder once and makes it on demand. from_environment resolves the
 * application-data root into the shared State, or keeps the error when there is none. dir() makes
 * the folder under the State's mutex and marks it made only on success, so a failed attempt is
 * retried on the next call. Copies share that mark; file() and data_dir() only compute paths.
 */
#include "control/local_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include "control/local_store_state.h"
#include "platform/app_data.h"
#include "platform/atomic_file.h"

namespace tovara {

LocalStore LocalStore::from_environment() {
  auto state = std::make_shared<State>();
  auto root = app_data_root();
  if (root.ok()) state->dir = *root / kAppFolderName;
  else state->missing = std::move(root).error();
  return LocalStore(std::move(state));
}

LocalStore::LocalStore(std::filesystem::path dir) : state_(std::make_shared<State>()) { state_->dir = std::move(dir); }

Result<std::filesystem::path> LocalStore::dir() const {
  if (!state_->dir) return *state_->missing;
  const std::filesystem::path& dir = *state_->dir;
  MutexLock lock(state_->mu);
  if (!state_->made && create_dirs(dir, kPrivateDirMode).ok()) {
    // The folder holds secrets: one made open by someone else's default
    // (another tool creating it first) is closed again when it is ours.
    struct stat st {};
    // The mode changes only when the folder belongs to the effective user and is open to group or
    // others; the owner bits are kept, so 0755 becomes 0700.
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      ::chmod(dir.c_str(), st.st_mode & 07700);
    state_->made = true;
  }
  return dir;
}

std::optional<std::filesystem::path> LocalStore::file(std::string_view name) const {
  if (!state_->dir) return std::nullopt;
  return *state_->dir / name;
}

std::filesystem::path LocalStore::data_dir() const {
  return state_->dir ? *state_->dir : std::filesystem::path(kAppFolderName);
}

}  // namespace tovara
