// An exclusive lock on a file between processes (flock), held for as long
// as its owner lives and given up when the owner goes, or when the process
// ends in any way (killed included): the system drops it with the last
// descriptor. The descriptor is not handed down to child processes, so a
// child that outlives a holder never keeps its lock.
#pragma once

#include <filesystem>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace tovara {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Whether this owner holds the lock (false: another one held it).
  bool held() const { return fd_.valid(); }

 private:
  friend Result<FileLock> try_lock_file(const std::filesystem::path& file);

  // The same, waiting for another owner to give the lock up.
  Result<FileLock> lock_file(const std::filesystem::path& file);
  friend Result<FileLock> lock_file(const std::filesystem::path& file);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes the exclusive lock of `file` without waiting, creating the file
// (0600) when missing. A lock that another owner holds gives a FileLock that
// holds nothing; the error is the system's, for a file that cannot be opened
// or locked.
Result<FileLock> try_lock_file(const std::filesystem::path& file);

// The same, waiting for another owner to give the lock up.
Result<FileLock> lock_file(const std::filesystem::path& file);

}  // namespace tovara
