// Test helper: standard output captured into a file while it lives, with the
// logger started once (it writes its lines there).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/log.h"
#include "support/temp_dir.h"

namespace tovara::test {

class CapturedStdout {
 public:
  CapturedStdout() {
    static bool logging = log::init(log::FilterSource::kInfoOnly).ok();
    (void)logging;
    fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // What was written so far; standard output is given back first.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }
  TempDir dir_{"tovara-log-"};
  std::filesystem::path file_ = dir_.path() / "stdout";
  int saved_ = -1;
};

}  // namespace tovara::test
