#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "platform/unique_fd.h"

namespace tovara {

namespace {

// Removes the temporary file unless the rename has consumed it.
class TempFileGuard {
 public:
  TempFileGuard(std::string path, const FileCalls& calls) : path_(std::move(path)), calls_(calls) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) calls_.unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
  const FileCalls& calls_;
};

// The descriptor of the temporary file, closed through the calls.
class TempFd {
 public:
  TempFd(int fd, const FileCalls& calls) : fd_(fd), calls_(calls) {}
  TempFd(const TempFd&) = delete;
  TempFd& operator=(const TempFd&) = delete;
  ~TempFd() { close(); }
  int get() const { return fd_; }
  int close() {
    if (fd_ < 0) return 0;
    return calls_.close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
  const FileCalls& calls_;
};

Error os_error(int e) { return Error(os_error_text(e)); }

Status write_all(const FileCalls& calls, int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = calls.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok_status();
}

}  // namespace

int FileCalls::open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }
int FileCalls::fchmod(int fd, mode_t mode) const { return ::fchmod(fd, mode); }
ssize_t FileCalls::write(int fd, const void* data, size_t size) const { return ::write(fd, data, size); }
int FileCalls::fsync(int fd) const { return ::fsync(fd); }
int FileCalls::close(int fd) const { return ::close(fd); }
int FileCalls::rename(const char* from, const char* to) const { return ::rename(from, to); }
int FileCalls::unlink(const char* path) const { return ::unlink(path); }

const FileCalls& system_file_calls() {
  static const FileCalls calls;
  return calls;
}

std::string random_suffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness is still guaranteed by O_EXCL and the retry below.
    auto t = static_cast<unsigned long long>(::time(nullptr)) ^ static_cast<unsigned long long>(::getpid());
    std::memcpy(bytes, &t, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the message pointer (not always into buf).
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::string quoted_path(const std::filesystem::path& path) { return debug_quoted(path.native()); }

namespace {

// Hands each read of `fd` to `chunk` until the end, an error, or `chunk`
// returning false; a read the system interrupts is made again.
Status read_chunks(int fd, const std::function<bool(std::string_view)>& chunk) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0 || !chunk(std::string_view(buf, static_cast<size_t>(n)))) return ok_status();
  }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  auto r = TRY(read_file_if_exists(path));
  if (!r) return os_error(ENOENT);
  return std::move(*r);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno);
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return os_error(EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  TRY(read_chunks(fd.get(), [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  }));
  return std::optional<std::string>(std::move(out));
}

Status read_lines(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return os_error(errno);
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return os_error(EISDIR);
  // A line cut by the end of a read waits here for the rest of it.
  std::string carry;
  auto emit = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return line(text);
  };
  bool stopped = false;
  TRY(read_chunks(fd.get(), [&](std::string_view chunk) {
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        return true;
      }
      bool more;
      if (carry.empty()) {
        more = emit(chunk.substr(0, nl));
      } else {
        carry.append(chunk.substr(0, nl));
        more = emit(carry);
        carry.clear();
      }
      if (!more) {
        stopped = true;
        return false;
      }
      chunk.remove_prefix(nl + 1);
    }
  }));
  if (stopped) return ok_status();
  // The last line, with no end: taken as it stands.
  if (!carry.empty()) line(carry);
  return ok_status();
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode,
                         const FileCalls& calls) {
  std::filesystem::path dir = path.parent_path();
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return os_error(EISDIR);

  std::optional<mode_t> final_mode = mode;
  if (!final_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) final_mode = st.st_mode & 07777;
  }

  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = (dir / ("." + name + ".tmp." + random_suffix())).native();
    // Secrets are created private from the first byte, not chmod-ed later.
    mode_t create_mode = mode ? (*mode & 0700) : 0666;
    raw = calls.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (raw < 0 && errno != EEXIST) return os_error(errno);
  }
  if (raw < 0) return os_error(EEXIST);
  TempFileGuard guard(temp, calls);
  TempFd fd(raw, calls);

  if (final_mode && calls.fchmod(fd.get(), *final_mode) != 0) return os_error(errno);
  TRY(write_all(calls, fd.get(), content));
  // The bytes reach the disk before the name does: a crash after the rename
  // must find the new content, never an empty or partial file.
  if (calls.fsync(fd.get()) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);
  if (calls.rename(temp.c_str(), path.c_str()) != 0) return os_error(errno);
  guard.release();

  // Makes the rename itself durable; filesystems that cannot sync a folder
  // still have the new content in place, so a failure here is not reported.
  int dir_fd = calls.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd >= 0) {
    calls.fsync(dir_fd);
    calls.close(dir_fd);
  }
  return ok_status();
}

namespace {

// Whether `path` is a regular file of ours with exactly this content and mode.
bool holds(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return false;
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (static_cast<std::size_t>(st.st_size) != content.size()) return false;
  if (mode && (st.st_mode & 07777) != *mode) return false;
  std::size_t at = 0;
  bool same = true;
  Status read = read_chunks(fd.get(), [&](std::string_view chunk) {
    same = at + chunk.size() <= content.size() && content.substr(at, chunk.size()) == chunk;
    at += chunk.size();
    return same;
  });
  return read.ok() && same && at == content.size();
}

}  // namespace

Status write_file_if_changed(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode) {
  if (holds(path, content, mode)) return ok_status();
  return write_file_atomic(path, content, mode);
}

Status create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return ok_status();
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return os_error(errno);
    if (::mkdir(prefix.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile
      return os_error(errno);
    }
    // mkdir applies the umask; the folder gets exactly `mode`.
    if (::chmod(prefix.c_str(), mode) != 0) return os_error(errno);
  }
  return ok_status();
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return ok_status();
}

}  // namespace tovara
