/*
 * Reads the /proc/self/exe link for the running program's file, returning an empty path if that
 * fails.
 */
#include "platform/current_executable.h"

#include <system_error>

namespace tovara {

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace tovara
