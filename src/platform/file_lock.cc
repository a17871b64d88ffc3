/*
 * Opens or creates a lock file and takes an exclusive flock on it, waiting or not, and hands the
 * descriptor to a FileLock that holds the lock for as long as it lives.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/atomic_file.h"  // os_error_text

namespace tovara {

namespace {

Result<UniqueFd> take(const std::filesystem::path& file, int how) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error(os_error_text(errno)).context("abrir " + file.string());
  for (;;) {
    if (::flock(fd.get(), how) == 0) return fd;
    if (errno == EINTR) continue;
    // With LOCK_NB, a lock held elsewhere gives an empty descriptor rather than an error, so
    // try_lock_file returns a FileLock whose held() is false.
    if (errno == EWOULDBLOCK) return UniqueFd();
    return Error(os_error_text(errno)).context("travar " + file.string());
  }
}

}  // namespace

Result<FileLock> try_lock_file(const std::filesystem::path& file) {
  UniqueFd fd = TRY(take(file, LOCK_EX | LOCK_NB));
  return FileLock(std::move(fd));
}

Result<FileLock> lock_file(const std::filesystem::path& file) {
  UniqueFd fd = TRY(take(file, LOCK_EX));
  return FileLock(std::move(fd));
}

}  // namespace tovara
