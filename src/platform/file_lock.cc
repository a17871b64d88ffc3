#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/atomic_file.h"  // os_error_text

namespace tovara {

Result<FileLock> try_lock_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error(os_error_text(errno)).context("abrir " + file.string());
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FileLock();
    return Error(os_error_text(errno)).context("travar " + file.string());
  }
}

}  // namespace tovara
