// Whole-file reads and atomic whole-file replacement.
//
// A state file is never half-written: the new content goes to a temporary
// file in the same folder, is flushed to disk, and is renamed over the old
// file, so a reader sees either the old content or the new one.
//
// Error texts are the operating system's own ("No such file or directory
// (os error 2)"); callers add their context ("gravar spaces.json").
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovara {

// Permission bits for secrets (device token, stored connections, keys).
inline constexpr mode_t kSecretFileMode = 0600;
// Permission bits for the application's data folders.
inline constexpr mode_t kPrivateDirMode = 0700;

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole content, or none when the file does not exist; other failures
// (no access, a folder in its place) are errors.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Hands each line of a file to `line`, in order, without holding the whole
// file: lines end at "\n", a "\r" before it is dropped, and a last line with
// no end is still a line (the lines `split_lines` gives of the whole text).
// `line` returns false to stop early. Memory stays at one read buffer and the
// longest line, however large the file.
Status read_lines(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line);

// The system calls of an atomic write, one seam over all of them: the
// system's own by default; a test wraps them to see their order or to make
// one fail.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int open(const char* path, int flags, mode_t mode) const;
  virtual int fchmod(int fd, mode_t mode) const;
  virtual ssize_t write(int fd, const void* data, size_t size) const;
  virtual int fsync(int fd) const;
  virtual int close(int fd) const;
  virtual int rename(const char* from, const char* to) const;
  virtual int unlink(const char* path) const;
};

// The system's calls.
const FileCalls& system_file_calls();

// Replaces `path` with `content` atomically (temporary file in the same
// folder, fsync, rename, fsync of the folder). With `mode` the new file gets
// exactly those permission bits; without it, a replaced file keeps its
// previous bits and a new one gets 0666 less the umask. The folder must exist.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<mode_t> mode = std::nullopt, const FileCalls& calls = system_file_calls());

// write_file_atomic, unless the file already holds exactly `content` (and,
// with `mode`, has exactly those bits): files rewritten before every round
// then cost a read instead of two flushes to disk.
Status write_file_if_changed(const std::filesystem::path& path, std::string_view content,
                             std::optional<mode_t> mode = std::nullopt);

// Creates `dir` and every missing parent; each folder created here gets
// `mode` (not reduced by the umask). Existing folders are left as they are.
Status create_dirs(const std::filesystem::path& dir, mode_t mode = kPrivateDirMode);

// Deletes a file; a file that is already gone is not an error.
Status remove_file(const std::filesystem::path& path);

// The operating system's message for an errno value, as used in the errors
// above: "Permission denied (os error 13)".
std::string os_error_text(int errno_value);

// Sixteen random hexadecimal digits for the name of a temporary file; a
// name taken already is the caller's to retry (it creates with O_EXCL).
std::string random_suffix();

// A path in the quoted form used in messages ("gravar \"/x/device.token\"").
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tovara
