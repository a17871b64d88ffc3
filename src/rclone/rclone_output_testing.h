// Test helper: the standard error of real rclone 1.75 runs (bisync on local
// folders), kept in testdata/rclone_output/ as rclone wrote it into a pipe,
// escapes and all.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "rclone/rclone_output.h"

namespace tovara::rclonetest {

// The kept output `name`, cleaned of escapes as the engine reads it.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOVARA_SOURCE_DIR) + "/src/rclone/testdata/rclone_output/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return strip_escapes(ss.str());
}

}  // namespace tovara::rclonetest
