/*
 * Tests open_url by putting a shell script named xdg-open first in PATH, which records the
 * arguments it receives. A second test checks that an xdg-open missing from PATH makes the call
 * fail.
 */
#include "platform/open_url.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

// Polls up to 500 times, 10 ms apart (about 5 s), because the script runs detached. If the file
// never appears, the read yields an empty string and the comparison fails.
std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenUrl, TheWholeUrlReachesXdgOpenAsOneArgument) {
  test::TempDir dir;
  const fs::path out = dir.path() / "args";
  const fs::path stand_in = dir.path() / "xdg-open";
  {
    std::ofstream s(stand_in);
    // Writes its argument count and each argument on a line, then a marker
    // file, so the test reads a complete record.
    s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out.string() << ".tmp'\nmv '" << out.string() << ".tmp' '"
      << out.string() << "'\n";
  }
  ::chmod(stand_in.c_str(), 0755);
  test::ScopedEnv env;
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");

  // Spaces, quotes, $, ;, | and & would split or expand in a shell. The expected record "1\n" +
  // url shows one argument arrived unchanged.
  const std::string url = "https://accounts.example/auth?a=1&b=two words&c=$HOME;x|y&state='q\"";
  ASSERT_TRUE(open_url(url).ok());
  EXPECT_EQ(wait_for_file(out), "1\n" + url + "\n");
}

TEST(OpenUrl, FailsWhenXdgOpenCannotBeStarted) {
  test::TempDir dir;
  test::ScopedEnv env;
  // PATH lists only the empty folder, so resolve_program finds nothing and the error text carries
  // "os error".
  env.set("PATH", dir.path().string());
  auto r = open_url("https://example.org/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("os error"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace tovara
