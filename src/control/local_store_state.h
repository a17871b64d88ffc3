// What the copies of one LocalStore share (for the store's own files only).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "control/local_store.h"

namespace tovara {

// The identity of a file's content as stat reports it: a rewrite (always a
// rename of a new file) changes the inode, the size or the time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

struct LocalStore::State {
  std::optional<std::filesystem::path> dir;  // none: no application-data folder
  std::optional<Error> missing;              // why there is none

  Mutex mu;
  bool made GUARDED_BY(mu) = false;
  // device.token as last unsealed, with the stamp of the file it came from.
  std::optional<FileStamp> token_stamp GUARDED_BY(mu);
  std::optional<std::string> token GUARDED_BY(mu);
};

}  // namespace tovara
